/*
 * Tests the SDP helpers against captured offer text: ParseSdp's refusal of anything that is not an
 * offer, the ranking ChooseH264 applies to H.264 formats, FmtpParameter lookups, StripRtcpFeedback
 * and NameTrack. Offers are built by prepending the shared session header to a media section. Each
 * test walks a case table and tags every failure with the case's name or input, so one failing row
 * is easy to find.
 */
#include "backend/webrtcutil/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/webrtcutil/webrtc.hpp"

namespace webrtcutil {
namespace {

// Session part shared by the offers below.
constexpr const char* kHead =
    "v=0\r\n"
    "o=- 4006460929 4006460929 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n";

// As aiortc 1.4 offers: H.264 only with packetization-mode=1, VP8 first.
constexpr const char* kAiortcVideo =
    "m=video 42857 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtcp-fb:97 nack\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=rtcp-fb:99 nack pli\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:101 H264/90000\r\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

// As Chromium offers (excerpt): several H.264 formats, the track's own among them.
constexpr const char* kChromiumVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 103 105 107 109\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:105 H264/90000\r\n"
    "a=fmtp:105 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:107 H264/90000\r\n"
    "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 H264/90000\r\n"
    "a=fmtp:109 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n";

// The header alone has no m= line, which is exactly what the "no media section" case relies on.
std::string offer(const char* media) { return std::string(kHead) + media; }

// Every refusal reports one fixed message, so the table checks only that each input is refused,
// not why. The last line shows that a well-formed offer does parse.
TEST(ParseSdp, RefusesWhatIsNotAnOffer) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"prose", "this is not a session description"},
      {"json", R"({"type":"offer","sdp":"v=0"})"},
      {"no media section", kHead},
      {"wrong version", "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n"},
      {"no origin", "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n"},
  };
  // An ASSERT inside the loop ends the whole test at the first input that parses, so later rows
  // are then not checked.
  for (const auto& c : cases) {
    auto r = ParseSdp(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), "the text is not SDP") << c.name;
  }
  EXPECT_TRUE(ParseSdp(offer(kChromiumVideo)).has_value());
}

// The rows trace the ranking. In the "chromium" row, 109 is the only format with both mode 0 and
// 42e01f. In the "aiortc" row, 99 and 101 are both mode 1, so the matching profile gives 101. In
// "same mode", neither profile matches and 102 wins by mode 0. In "order on a tie", both are mode
// 1 and the first listed, 100, wins.
TEST(ChooseH264, PrefersTheTrackOwnFormatThenItsProfile) {
  const struct {
    const char* name;
    std::string sdp;
    // A negative value means the row expects ChooseH264's error rather than a choice.
    int payloadType;  // -1: no choice
    const char* mode;
    const char* profile;
  } cases[] = {
      // Chromium: the exact format (mode 0, 42e01f) among four H.264 ones.
      {"chromium", offer(kChromiumVideo), 109, "0", "42e01f"},
      // aiortc: no mode 0; the same profile-level-id wins over 42001f.
      {"aiortc", offer(kAiortcVideo), 101, "1", "42e01f"},
      // Only other profiles: the same mode wins; then the offer's order.
      {"same mode",
       offer("m=video 9 RTP/SAVPF 100 102\r\na=rtpmap:100 H264/90000\r\n"
             "a=fmtp:100 packetization-mode=1;profile-level-id=640c1f\r\n"
             "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id=4d001f\r\n"),
       102, "0", "4d001f"},
      {"order on a tie",
       offer("m=video 9 RTP/SAVPF 100 102\r\na=rtpmap:100 H264/90000\r\n"
             "a=fmtp:100 packetization-mode=1;profile-level-id=640c1f\r\n"
             "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=4d001f\r\n"),
       100, "1", "640c1f"},
      // No fmtp at all: mode 0 by default, nothing else known.
      {"bare", offer("m=video 9 RTP/SAVPF 120\r\na=rtpmap:120 h264/90000\r\n"), 120, "", ""},
      // Case of parameter names and values does not matter.
      {"case",
       offer("m=video 9 RTP/SAVPF 98 99\r\na=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42001f\r\n"
             "a=rtpmap:99 H264/90000\r\na=fmtp:99 Profile-Level-Id=42E01F ; packetization-mode=0\r\n"),
       99, "0", "42E01F"},
      // Audio first, the video section second.
      {"audio first",
       offer("m=audio 9 RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
             "m=video 9 RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"),
       102, "", ""},
      // A rejected (port 0) section is skipped.
      {"rejected",
       offer("m=video 0 RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
             "m=video 9 RTP/SAVPF 104\r\na=rtpmap:104 H264/90000\r\n"),
       104, "", ""},
      {"vp8 only", offer("m=video 9 RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"), -1, "", ""},
      {"audio only", offer("m=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n"), -1, "", ""},
      {"wrong clock", offer("m=video 9 RTP/SAVPF 102\r\na=rtpmap:102 H264/45000\r\n"), -1, "", ""},
      {"bad payload number", offer("m=video 9 RTP/SAVPF 300\r\na=rtpmap:300 H264/90000\r\n"), -1, "", ""},
  };
  // Every row must parse, so the negative rows are refused by ChooseH264 and not by ParseSdp.
  for (const auto& c : cases) {
    auto sdp = ParseSdp(c.sdp);
    ASSERT_TRUE(sdp.has_value()) << c.name;
    auto choice = ChooseH264(*sdp->get());
    // The negative rows cover no H.264 at all, a clock rate other than 90000, and payload type
    // 300, which lies outside the 0-127 range an RTP payload type can take.
    if (c.payloadType < 0) {
      ASSERT_FALSE(choice.has_value()) << c.name;
      EXPECT_EQ(choice.error().text(), "the offer has no H.264 video") << c.name;
      continue;
    }
    ASSERT_TRUE(choice.has_value()) << c.name;
    EXPECT_EQ(choice->payloadType, c.payloadType) << c.name;
    // Mode and profile come back as the strings found in the fmtp line, with an empty string when
    // the parameter is absent. In the "case" row the value "42E01F " is trimmed but keeps its
    // capitals.
    EXPECT_EQ(choice->packetizationMode, c.mode) << c.name;
    EXPECT_EQ(choice->profileLevelId, c.profile) << c.name;
  }
}

// mediaIndex counts m= sections from zero across the whole offer, so the audio section is 0 and
// the video section after it is 1.
TEST(ChooseH264, ReportsTheSection) {
  auto sdp = ParseSdp(offer("m=audio 9 RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n") + kChromiumVideo);
  ASSERT_TRUE(sdp.has_value());
  auto choice = ChooseH264(*sdp->get());
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->mediaIndex, 1u);
}

// Keys match regardless of case, and spaces around keys and values are trimmed. A key written
// without "=" yields an empty value, the same as a missing key or an empty parameter string.
TEST(FmtpParameter, FindsByNameInAnyCase) {
  const struct {
    const char* params;
    const char* key;
    const char* want;
  } cases[] = {
      {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", "packetization-mode", "0"},
      {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", "profile-level-id", "42e01f"},
      {" a = 1 ; B=2 ", "b", "2"},
      {"a=1;;b", "b", ""},
      {"", "a", ""},
      {"apt=97", "packetization-mode", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FmtpParameter(c.params, c.key), c.want) << c.params << " " << c.key;
}

// Only a=rtcp-fb lines go, including the last one that lacks a line feed. a=rtcp-mux stays even
// though it shares the "a=rtcp" prefix. The output ends with the rtcp-mux line's own CRLF.
TEST(StripRtcpFeedback, RemovesOnlyFeedbackLines) {
  const std::string in =
      "m=video 9 UDP/TLS/RTP/SAVPF 109\r\n"
      "a=rtpmap:109 H264/90000\r\n"
      "a=rtcp-fb:109 nack\r\n"
      "a=rtcp-fb:109 nack pli\r\n"
      "a=fmtp:109 packetization-mode=0\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-fb:109 goog-remb";  // last line without a line feed
  EXPECT_EQ(StripRtcpFeedback(in),
            "m=video 9 UDP/TLS/RTP/SAVPF 109\r\n"
            "a=rtpmap:109 H264/90000\r\n"
            "a=fmtp:109 packetization-mode=0\r\n"
            "a=rtcp-mux\r\n");
}

// Section index 1 is the second m= section, the video one. The a=msid line and the msid of each
// a=ssrc line there are rewritten. The audio section's ssrc msid, the mid and the cname line are
// left as they were.
TEST(NameTrack, SetsLabelAndTrackIdInItsSectionOnly) {
  const std::string in = std::string(kHead) +
                         "m=audio 9 RTP/SAVPF 0\r\n"
                         "a=mid:a\r\n"
                         "a=ssrc:1 msid:other webrtctransceiver0\r\n"
                         "m=video 9 RTP/SAVPF 109\r\n"
                         "a=mid:v\r\n"
                         "a=msid:old old\r\n"
                         "a=ssrc:42 msid:camera webrtctransceiver1\r\n"
                         "a=ssrc:42 cname:user@host\r\n";
  // The expected text shows kStreamLabel as "camera" and kTrackId as "video".
  EXPECT_EQ(NameTrack(in, 1, kStreamLabel, kTrackId), std::string(kHead) +
                                                          "m=audio 9 RTP/SAVPF 0\r\n"
                                                          "a=mid:a\r\n"
                                                          "a=ssrc:1 msid:other webrtctransceiver0\r\n"
                                                          "m=video 9 RTP/SAVPF 109\r\n"
                                                          "a=mid:v\r\n"
                                                          "a=msid:camera video\r\n"
                                                          "a=ssrc:42 msid:camera video\r\n"
                                                          "a=ssrc:42 cname:user@host\r\n");
}

}  // namespace
}  // namespace webrtcutil
