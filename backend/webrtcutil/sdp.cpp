/*
 * Reads a viewer's offer through GStreamer's parser, then works on raw text. ChooseH264 pairs each
 * rtpmap line with its fmtp parameters and scores every H.264 format against the track's own,
 * while StripRtcpFeedback and NameTrack rewrite answer text line by line, keeping each line's own
 * ending. Parameter keys and encoding names compare without case, and values are trimmed of spaces
 * and tabs.
 */
#include "backend/webrtcutil/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "backend/webrtcutil/webrtc.hpp"

namespace webrtcutil {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "<number> <rest>" as found in "a=rtpmap:" and "a=fmtp:" values.
std::optional<std::pair<unsigned, std::string_view>> payloadAndRest(std::string_view value) {
  unsigned pt = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pt);
  // Payload types are 7 bits, so values above 127 are refused, as is text with no leading digits.
  if (ec != std::errc() || end == value.data() || pt > 127) return std::nullopt;
  // For "96 H264/90000" the rest is " H264/90000", returned trimmed as "H264/90000".
  std::string_view rest(end, static_cast<size_t>(value.data() + value.size() - end));
  return std::pair{pt, trim(rest)};
}

// The fmtp parameters of one payload type in a media section, if any.
std::string_view fmtpOf(const GstSDPMedia& media, unsigned pt) {
  // Attributes are read by index until the parser returns null; the first fmtp for pt wins, and no
  // match yields an empty view, which FmtpParameter treats as no parameters.
  for (guint i = 0;; ++i) {
    const gchar* v = gst_sdp_media_get_attribute_val_n(&media, "fmtp", i);
    if (v == nullptr) return {};
    auto parsed = payloadAndRest(v);
    if (parsed && parsed->first == pt) return parsed->second;
  }
}

}  // namespace

base::Result<SdpMessage> ParseSdp(std::string_view text) {
  SdpMessage msg;
  if (gst_sdp_message_new(msg.out()) != GST_SDP_OK) return base::fail("cannot allocate an SDP message");
  // The parser takes a guint length, so a text whose size does not fit is refused rather than cut
  // short.
  auto size = static_cast<guint>(text.size());
  if (size != text.size() ||
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), size, msg.get()) != GST_SDP_OK) {
    return base::fail("the text is not SDP");
  }
  const gchar* version = gst_sdp_message_get_version(msg.get());
  const GstSDPOrigin* origin = gst_sdp_message_get_origin(msg.get());
  if (version == nullptr || std::string_view(version) != "0" || origin == nullptr || origin->sess_id == nullptr ||
      gst_sdp_message_get_session_name(msg.get()) == nullptr || gst_sdp_message_medias_len(msg.get()) == 0) {
    return base::fail("the text is not SDP");
  }
  return msg;
}

std::string FmtpParameter(std::string_view params, std::string_view key) {
  while (!params.empty()) {
    // Items are split on ';' and those without '=' skipped: in "a=1; b = 2" the key "B" matches
    // the trimmed "b" and yields "2".
    size_t semi = params.find(';');
    std::string_view item = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (equalNoCase(trim(item.substr(0, eq)), key)) return std::string(trim(item.substr(eq + 1)));
  }
  return {};
}

base::Result<H264Choice> ChooseH264(const GstSDPMessage& offer) {
  const std::string wantProfile = FmtpParameter(kTrackFmtp, "profile-level-id");
  for (guint m = 0; m < gst_sdp_message_medias_len(&offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&offer, m);
    const gchar* kind = gst_sdp_media_get_media(media);
    // A section rejected with port 0 carries nothing.
    if (kind == nullptr || std::string_view(kind) != "video" || gst_sdp_media_get_port(media) == 0) continue;
    std::optional<H264Choice> best;
    // Starting below zero lets the first H.264 format become best even with score 0.
    int bestScore = -1;
    for (guint i = 0;; ++i) {
      const gchar* v = gst_sdp_media_get_attribute_val_n(media, "rtpmap", i);
      if (v == nullptr) break;
      auto parsed = payloadAndRest(v);
      if (!parsed) continue;
      // "H264/90000": the encoding name is case-insensitive, the clock fixed.
      std::string_view enc = parsed->second;
      size_t slash = enc.find('/');
      if (slash == std::string_view::npos || !equalNoCase(enc.substr(0, slash), "H264") ||
          enc.substr(slash + 1, 5) != "90000") {
        continue;
      }
      std::string_view params = fmtpOf(*media, parsed->first);
      H264Choice c;
      c.payloadType = static_cast<std::uint8_t>(parsed->first);
      c.mediaIndex = m;
      c.packetizationMode = FmtpParameter(params, "packetization-mode");
      c.profileLevelId = FmtpParameter(params, "profile-level-id");
      std::string asym = FmtpParameter(params, "level-asymmetry-allowed");
      // An absent packetization-mode means mode 0 (RFC 6184).
      std::string_view mode = c.packetizationMode.empty() ? std::string_view("0") : c.packetizationMode;
      // Weights 4, 2 and 1 let each rule outrank all lower ones together: a matching profile alone
      // (4) beats mode 0 plus asymmetry (3). The strict comparison below keeps the earlier format
      // on a tie.
      int score = (equalNoCase(c.profileLevelId, wantProfile) ? 4 : 0) + (mode == "0" ? 2 : 0) + (asym == "1" ? 1 : 0);
      if (score > bestScore) {
        bestScore = score;
        best = std::move(c);
      }
    }
    // The first video section holding any H.264 format decides; later sections are not examined.
    if (best) return *best;
  }
  return base::fail("the offer has no H.264 video");
}

std::string StripRtcpFeedback(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    // Each line keeps its '\n' and any '\r', so the output keeps the input's endings; a last line
    // without newline is taken whole.
    std::string_view line = nl == std::string_view::npos ? sdp : sdp.substr(0, nl + 1);
    sdp.remove_prefix(line.size());
    if (line.starts_with("a=rtcp-fb:")) continue;
    out.append(line);
  }
  return out;
}

std::string NameTrack(std::string_view sdp, unsigned mediaIndex, std::string_view label, std::string_view trackId) {
  std::string out;
  out.reserve(sdp.size() + 64);
  // Sections count from 0 at each m= line; the session part before the first stays at -1 and is
  // copied unchanged.
  int section = -1;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = nl == std::string_view::npos ? sdp : sdp.substr(0, nl + 1);
    sdp.remove_prefix(line.size());
    if (line.starts_with("m=")) ++section;
    if (section < 0 || static_cast<unsigned>(section) != mediaIndex) {
      out.append(line);
      continue;
    }
    std::string_view eol = line.ends_with("\r\n") ? "\r\n" : (line.ends_with('\n') ? "\n" : "");
    // Existing a=msid lines of the chosen section are dropped; the new one follows a=mid with that
    // line's ending, so a section without a=mid gets none.
    if (line.starts_with("a=msid:")) continue;
    if (line.starts_with("a=ssrc:")) {
      // "a=ssrc:5 msid:x y" becomes "a=ssrc:5 msid:<label> <trackId>"; ssrc lines without " msid:"
      // are copied as they are.
      size_t at = line.find(" msid:");
      if (at != std::string_view::npos) {
        out.append(line.substr(0, at)).append(" msid:").append(label).append(" ").append(trackId).append(eol);
        continue;
      }
    }
    out.append(line);
    if (line.starts_with("a=mid:")) out.append("a=msid:").append(label).append(" ").append(trackId).append(eol);
  }
  return out;
}

}  // namespace webrtcutil
