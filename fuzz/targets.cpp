/*
 * Property checks for the fuzz targets: each exported function takes the fuzzer's raw bytes and
 * returns an empty string when every property holds, or a text naming the one that broke.
 * Packet-based targets cut the input into datagrams with SplitPackets, parse each as RTP, and
 * compare the component's result with a simpler reading of the same bytes computed here.
 * File-backed targets keep one memory file per target in a function-local static; each run empties
 * and refills it, and the component reads it through a real file descriptor. The reference
 * readings include a hand-written base64 encoder, a from_chars integer parse, an RTP header walk
 * and a marker scan.
 */
#include "fuzz/targets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "aviconv/convert.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/common/rtp.hpp"
#include "backend/common/udp.hpp"
#include "backend/handlers/handlers.hpp"
#include "backend/handlers/types.hpp"
#include "backend/http/url.hpp"
#include "backend/recorder/h264_writer.hpp"
#include "backend/stream/frame.hpp"
#include "backend/stream/routines.hpp"
#include "base/jpeg_header.hpp"
#include "base/strings.hpp"

namespace fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Views the bytes as text without copying, so the view lives only as long as the input.
std::string_view asText(Input data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

// Compares lengths as well as contents, so two empty spans are equal.
bool equal(Input a, Input b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// True when the span's bytes lie inside the whole (an empty one has none).
bool within(Input part, Input whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Standard base64 with '=' padding, written here so the decoder is checked against an encoder that
// shares no code with it. Each group of up to three bytes is packed into 24 bits, zero-filled on
// the right, and n real bytes give n+1 characters followed by '='. Example: "Ma" has n=2 and group
// 0x4D6100, which gives "TWE" and then "=".
std::string encodeBase64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? alphabet[group >> (18 - 6 * k) & 63] : '=');
    }
  }
  return out;
}

// A memory-backed file, reused by every run of a target in this process.
int memoryFile(const char* name) {
  // A run cannot check anything without its file, so a failure here aborts the process.
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

// Truncates the file, writes all of data from offset 0 and rewinds it for the next reader. Returns
// false when a step fails or a write makes no progress; empty data leaves an empty file.
bool refill(int fd, Input data) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

// Reads from offset 0 to the end in 4096-byte chunks. A failed rewind gives an empty result, and a
// read error stops the loop with whatever was read so far.
Bytes readAll(int fd) {
  Bytes out;
  std::uint8_t buf[4096];
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

// --- request decoding ---------------------------------------------------

template <class R>
std::string describe(const base::Status& st, const R& r);

template <>
std::string describe(const base::Status& st, const handlers::PeerConnectionRequest& r) {
  // A failed decode is described only by its error text, so two failures compare equal when their
  // errors match, whatever partly filled fields they leave.
  if (!st) return "error " + st.error().text();
  // Joins every field with '|' so that a difference in any field shows up in the comparison.
  return base::cat(r.CameraIP, '|', r.CameraPort, '|', r.SessionDescription.type.value, '|', r.SessionDescription.sdp);
}
template <>
std::string describe(const base::Status& st, const handlers::RecordingToggleRequest& r) {
  if (!st) return "error " + st.error().text();
  return base::cat(r.CameraIP, '|', r.CameraPort, '|', r.RecordFlag, '|', r.FrameRate);
}
template <>
std::string describe(const base::Status& st, const handlers::RecordingStatusRequest& r) {
  if (!st) return "error " + st.error().text();
  return base::cat(r.CameraIP, '|', r.CameraPort);
}

// The input both as an envelope and as the JSON text inside one: decoding the
// base64 form of the text must give what decoding the text gives.
template <class R>
std::string decodeRecord(std::string_view text, const std::string& envelope) {
  // This decode of the raw text runs only to exercise the envelope decoder on arbitrary input; its
  // result is never compared.
  R asEnvelope{};
  (void)handlers::Decode(text, asEnvelope);
  R fromJson{};
  const auto jsonStatus = common::json::decode(text, fromJson);
  R viaBase64{};
  // The envelope is the base64 of the same text, so this decode must reach the same fields or the
  // same error as the direct JSON decode.
  const auto envelopeStatus = handlers::Decode(envelope, viaBase64);
  const std::string a = describe(jsonStatus, fromJson);
  const std::string b = describe(envelopeStatus, viaBase64);
  if (a != b) return "the envelope of a JSON text decodes differently from the text: " + a + " vs " + b;
  return {};
}

// --- request targets ----------------------------------------------------

// What the query's port must parse to: an optional '+' or '-', then decimal
// digits that fit 64 bits.
std::optional<std::int64_t> referenceInteger(std::string_view text) {
  // from_chars accepts a '-' but not a '+', so a leading '+' is removed here, and "+-5" is
  // rejected rather than read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Empty text, a value beyond 64 bits, or any trailing character, as in "12a", gives no value.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string checkInteger(std::string_view text) {
  // Compares the two optionals: both must be empty, or both must hold the same number.
  if (handlers::parseInteger(text) != referenceInteger(text)) {
    return "parseInteger disagrees with a signed decimal reading of \"" + std::string(text) + "\"";
  }
  return {};
}

// The key text of an address must name the same address again.
std::string checkNetworkId(std::string_view ip, std::int64_t port) {
  const auto id = common::NewNetworkID(ip, port);
  const std::string key = id.String();
  const std::string portText = base::cat(':', port);
  // For port 80 the key must end in ":80"; whatever comes before that suffix is taken as the host
  // text.
  if (key.size() < portText.size() || key.compare(key.size() - portText.size(), portText.size(), portText) != 0) {
    return "the key text " + key + " does not end with the port";
  }
  std::string_view host(key.data(), key.size() - portText.size());
  // A key for an ID without an IP must have an empty host part.
  if (!id.IP) return host.empty() ? std::string() : "the key text of no address has a host: " + key;
  // Removes the square brackets around a bracketed host before it is parsed again.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Reuses the port, so this step only tests that the host text gives back the same IP.
  const auto again = common::NewNetworkID(host, port);
  if (again.IP != id.IP) return "the key text " + key + " names another address";
  return {};
}

// --- packet sequences ---------------------------------------------------

// The depacketizer's images are whole JPEG streams.
std::string checkImage(const common::JpegImage& image) {
  // Four bytes is the least that can hold both an SOI pair and an EOI pair.
  if (!image || image->size() < 4) return "an image without its markers";
  const auto& b = *image;
  if (b[0] != 0xFF || b[1] != 0xD8) return "an image that does not start with SOI";
  if (b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9) return "an image that does not end with EOI";
  return {};
}

// Reads eight bytes as little-endian: p[7] is shifted in first and ends up most significant. p
// must point at eight readable bytes.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// --- splitJPEGs -----------------------------------------------------------

// Where the converter must cut: at every 0xFF 0xD8 pair, dropping what comes
// before the first one.
std::vector<Input> referenceSplit(Input data) {
  // Every offset where a 0xFF 0xD8 pair starts is a cut.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD8) starts.push_back(i);
  }
  std::vector<Input> items;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Each item runs up to the next start or to the end of the data. Bytes before the first start
    // belong to no item, and data with no start gives no items.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    items.push_back(data.subspan(starts[k], end - starts[k]));
  }
  return items;
}

// Bytes the scanner must hold at once to hand out item k: the item and the
// pair after it, or for the last one the item and room to see the end.
std::size_t windowNeeded(const std::vector<Input>& items, std::size_t k) {
  // Example: for two items of 100 and 50 bytes, the first needs a window of 102 bytes and the last
  // one 51.
  return items[k].size() + (k + 1 < items.size() ? 2 : 1);
}

// Example: selector 3 gives 2 + 48 = 50 bytes, and selector 0 gives the smallest window, 2 bytes.
std::size_t windowOf(std::uint8_t selector) {
  // Small windows make the scanner move its unread tail and run out of room;
  // 0xFF gives one larger than the inputs scripts/fuzz.sh lets libFuzzer make.
  return selector == 0xFF ? std::size_t{64} << 10 : 2 + std::size_t{selector} * 16;
}

}  // namespace

// Each datagram is a two-byte big-endian length followed by that many bytes. A length larger than
// what remains is cut to the rest, and a lone trailing byte is dropped. Example: 00 03 AA BB CC 00
// 05 DD gives {AA BB CC} and {DD}.
std::vector<Input> SplitPackets(Input data) {
  std::vector<Input> packets;
  while (data.size() >= 2) {
    const std::size_t declared = static_cast<std::size_t>(data[0] << 8 | data[1]);
    data = data.subspan(2);
    const std::size_t n = std::min(declared, data.size());
    packets.push_back(data.first(n));
    data = data.subspan(n);
  }
  return packets;
}

// Writes the framing SplitPackets reads. The prefix holds the low 16 bits of each size, so
// SplitPackets reads back the same packets when every packet is shorter than 65536 bytes.
std::vector<std::uint8_t> JoinPackets(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Round-trips the raw input through the local encoder and the library decoder, first plainly and
// then wrapped, and then checks that three request types decode the same from the text and from
// its envelope.
std::string RequestDecode(Input data) {
  const std::string_view text = asText(data);
  const std::string envelope = encodeBase64(text);
  auto decoded = common::decodeBase64(envelope);
  if (!decoded || *decoded != text) return "base64 does not give back what was encoded";
  // Line breaks anywhere in the envelope are skipped.
  std::string wrapped;
  // Puts "\r\n" after every chunk of up to seven characters, so the wrapped text also ends with a
  // line break.
  for (std::size_t i = 0; i < envelope.size(); i += 7) wrapped.append(envelope.substr(i, 7)).append("\r\n");
  decoded = common::decodeBase64(wrapped);
  if (!decoded || *decoded != text) return "base64 with line breaks does not give back what was encoded";

  // The three instantiations share one signature, so they can sit in one list of function
  // pointers.
  for (auto* check : {decodeRecord<handlers::PeerConnectionRequest>, decodeRecord<handlers::RecordingToggleRequest>,
                      decodeRecord<handlers::RecordingStatusRequest>}) {
    if (auto broken = check(text, envelope); !broken.empty()) return broken;
  }
  return {};
}

std::string QueryParse(Input data) {
  const std::string_view text = asText(data);
  const http::Target target = http::splitTarget(text);
  // The path properties apply only when the path unescapes: its cleaned form is absolute, cleaning
  // it again changes nothing, and escaping then unescaping gives it back.
  if (auto path = http::unescapePath(target.path)) {
    const std::string clean = http::cleanPath(*path);
    if (clean.empty() || clean.front() != '/') return "a cleaned path that is not absolute: " + clean;
    if (http::cleanPath(clean) != clean) return "cleaning a clean path changes it: " + clean;
    auto back = http::unescapePath(http::escapePath(clean));
    if (!back || *back != clean) return "an escaped path does not unescape to itself: " + clean;
  }
  const http::Query query(target.rawQuery);
  const std::string port = query.get("port");
  // Both the port value and the whole input go through the integer comparison, so arbitrary bytes
  // reach parseInteger as well.
  if (auto broken = checkInteger(port); !broken.empty()) return broken;
  if (auto broken = checkInteger(text); !broken.empty()) return broken;
  // A non-empty value implies the key is present; an empty value for an absent key is accepted.
  if (!port.empty() && !query.has("port")) return "a value for a key the query does not have";
  (void)query.get("eye");
  // The "eye" lookup above is only exercised. The address check gets the ip value and the port as
  // parsePortOrZero reads it.
  return checkNetworkId(query.get("ip"), handlers::parsePortOrZero(port));
}

// The parser's verdict must match a separate reading of the header rules: version 2 in the top two
// bits, a 12-byte fixed header plus four bytes per CSRC, an optional extension of four bytes plus
// four per declared word, and optional padding whose count is the last byte.
std::string Rtp(Input data) {
  const auto packet = common::ParseRtp(data);
  // What makes a datagram an RTP packet, spelled out separately.
  bool valid = data.size() >= 12 && data[0] >> 6 == 2;
  std::size_t header = 0;
  std::size_t padding = 0;
  if (valid) {
    // Example: a first byte of 0x82 is version 2 with two CSRCs, so header = 12 + 8 = 20.
    header = 12 + 4u * (data[0] & 0x0Fu);
    valid = header <= data.size();
  }
  if (valid && (data[0] & 0x10) != 0) {
    valid = header + 4 <= data.size();
    if (valid) {
      // The extension's word count is the big-endian 16-bit value at its bytes 2 and 3. A count of
      // 3 adds 4 + 12 = 16 bytes.
      header += 4 + 4u * static_cast<std::size_t>(data[header + 2] << 8 | data[header + 3]);
      valid = header <= data.size();
    }
  }
  if (valid && (data[0] & 0x20) != 0) {
    // With no byte left after the header the padding count is taken as 0, which makes the packet
    // invalid, as does a count larger than the bytes after the header.
    padding = header < data.size() ? data.back() : 0;
    valid = padding != 0 && padding <= data.size() - header;
  }
  if (packet.has_value() != valid) return base::cat("the parser says ", packet.has_value(), " for a valid packet ", valid);
  if (!packet) return {};
  const auto& p = *packet;
  // The packet must view the datagram itself, starting at the same address with the same size.
  if (p.data.data() != data.data() || p.data.size() != data.size()) return "the packet's data is not the datagram";
  if (!within(p.payload, data) || !within(p.extensionBody, data)) return "a span outside the datagram";
  if (p.payload.data() != data.data() + header || p.payload.size() != data.size() - header - padding) {
    return "the payload is not where the header and padding leave it";
  }
  // The SSRC is big-endian in bytes 8 to 11; byte 1 carries the marker in its top bit and the
  // payload type in its low seven bits.
  if (p.ssrc != (std::uint32_t{data[8]} << 24 | std::uint32_t{data[9]} << 16 | std::uint32_t{data[10]} << 8 | data[11]) ||
      p.payloadType != (data[1] & 0x7F) || p.marker != ((data[1] & 0x80) != 0)) {
    return "header fields read wrongly";
  }
  return {};
}

// Feeds every datagram that parses to one depacketizer. Each image it hands out must be a whole
// JPEG stream and must leave no frame in progress. A hole error replaces the depacketizer but
// keeps the shared table cache; any other error leaves the same depacketizer running.
std::string JpegDepacketizer(Input data) {
  auto cache = std::make_shared<common::JpegTableCache>();
  auto depacketizer = common::CreateDecoder(cache);
  for (Input datagram : SplitPackets(data)) {
    auto packet = common::ParseRtp(datagram);
    if (!packet) continue;
    auto image = depacketizer.push(*packet);
    if (image) {
      if (auto broken = checkImage(*image); !broken.empty()) return broken;
      if (depacketizer.frameInProgress()) return "a frame still in progress after its image was handed over";
    } else if (image.error().is(common::JpegDepacketizerErrc::hole)) {
      // After a loss the stream routine starts over with a new depacketizer
      // that keeps the tables learnt so far.
      depacketizer = common::CreateDecoder(cache);
    }
  }
  return {};
}

// Reassembly is checked against a model keyed by SSRC and timestamp that appends payloads in
// arrival order. A frame must complete exactly on its marker packet. The completed frame is then
// read as two little-endian 64-bit lengths followed by the left and right bytes.
std::string ZyraReassembly(Input data) {
  stream::PraxenConnection conn(common::NetworkID{}, nullptr);
  // The recorder stays closed, so a recording hand-off is a no-op.
  conn.RecordingFlag = true;
  stream::FrameTable table;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Bytes> expected;
  for (Input datagram : SplitPackets(data)) {
    auto packet = common::ParseRtp(datagram);
    if (!packet) continue;
    auto& model = expected[{packet->ssrc, packet->timestamp}];
    model.insert(model.end(), packet->payload.begin(), packet->payload.end());
    auto complete = stream::reassemble(table, *packet);
    if (complete.has_value() != packet->marker) return "a frame completed without its marker packet, or not with it";
    if (!complete) continue;
    if (*complete != model) return "a completed frame is not its payloads in order of arrival";
    expected.erase({packet->ssrc, packet->timestamp});

    const auto before = conn.latestEye(false);
    // Keeps a copy because the frame is moved into processZYRAFrame on the next line.
    const Bytes frame = *complete;
    stream::processZYRAFrame(conn, std::move(*complete));
    const auto left = conn.latestEye(false);
    const auto right = conn.latestEye(true);
    // The frame fits when its 16 length bytes are present and both lengths fit in the rest;
    // comparing against what remains avoids overflow on huge lengths. Example: a 30-byte frame
    // with lengths 10 and 4 fits, since 10 ≤ 14 and 4 ≤ 4.
    const bool fits = frame.size() >= 16 && le64(frame.data()) <= frame.size() - 16 &&
                      le64(frame.data() + 8) <= frame.size() - 16 - le64(frame.data());
    if (!fits) {
      if (left.buffer != before.buffer) return "a frame whose lengths do not fit was published";
      continue;
    }
    const std::size_t l = static_cast<std::size_t>(le64(frame.data()));
    const std::size_t r = static_cast<std::size_t>(le64(frame.data() + 8));
    // Both eyes must share one frame buffer, and that buffer must exist.
    if (!left.buffer || left.buffer != right.buffer) return "the eyes are not views into one frame buffer";
    if (!equal(left.bytes(), Input(frame).subspan(16, l)) || !equal(right.bytes(), Input(frame).subspan(16 + l, r))) {
      return "the eyes are not the bytes the lengths select";
    }
  }
  // Each model entry left over is a frame still waiting for its marker, so the table must hold
  // exactly that many.
  if (table.frames.size() != expected.size()) return "the table does not hold the frames still in progress";
  // Long after their first packets, the janitor's sweep clears the table.
  stream::evictExpired(table, stream::zyraMaxFrameAge, std::chrono::steady_clock::now() + 2 * stream::zyraMaxFrameAge);
  if (!table.frames.empty()) return "expired frames survived the sweep";
  return {};
}

// Writes every packet that parses to an H.264 writer on the memory file through /proc/self/fd,
// ignoring the result of each write. After Close, the file is read back and checked.
std::string H264Writer(Input data) {
  static const int fd = memoryFile("h264");
  // Empties the output left by the previous run.
  if (!refill(fd, {})) std::abort();
  auto writer = recorder::NewH264Writer(base::cat("/proc/self/fd/", fd));
  if (!writer) return "cannot open the output: " + writer.error().text();
  for (Input datagram : SplitPackets(data)) {
    if (auto packet = common::ParseRtp(datagram)) (void)writer->WritePacket(*packet);
  }
  if (auto st = writer->Close(); !st) return "closing the output failed: " + st.error().text();
  const Bytes out = readAll(fd);
  // A decoder must be able to start at the beginning of the file.
  if (!out.empty() && (out.size() < 5 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1 || (out[4] & 0x1F) != 7)) {
    return "the output does not begin with a sequence parameter set";
  }
  return {};
}

std::string JpegHeader(Input data) {
  auto size = base::ReadJpegSize(data);
  // JPEG stores each dimension in 16 bits, and zero is excluded, so any size outside 1 to 65535 is
  // broken.
  if (size && (size->width < 1 || size->height < 1 || size->width > 65535 || size->height > 65535)) {
    return base::cat("an impossible picture size ", size->width, 'x', size->height);
  }
  return {};
}

// The first byte chooses the scanner's window and the rest is the recording. Items must match
// referenceSplit in order, and the scanner may stop with an error only on an item too large for
// its window.
std::string SplitJpegs(Input data) {
  if (data.empty()) return {};
  static const int fd = memoryFile("mjpeg");
  const std::size_t window = windowOf(data[0]);
  const Input recording = data.subspan(1);
  if (!refill(fd, recording)) std::abort();
  const auto expected = referenceSplit(recording);

  aviconv::Scanner scanner(fd, "recording", aviconv::splitJPEGs, window);
  std::size_t k = 0;
  while (scanner.Scan()) {
    if (k == expected.size() || !equal(scanner.Item(), expected[k])) {
      return base::cat("item ", k, " is not the bytes from its start marker to the next one");
    }
    ++k;
  }
  if (scanner.Err()) {
    // An error is a broken property when every item was already handed out or when the next item
    // fits the window.
    if (k == expected.size() || windowNeeded(expected, k) <= window) {
      return base::cat("the scanner gave up on item ", k, " although it fits the window: ", scanner.Err()->text());
    }
  } else if (k != expected.size()) {
    return base::cat("the scanner ended after ", k, " of ", expected.size(), " items");
  }

  // The converter's first pass reads the first image's size through the same reader.
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  const auto dims = aviconv::getDimensions(fd, "recording", window);
  // When the first item does not fit the window, any result from getDimensions is accepted.
  if (!expected.empty() && windowNeeded(expected, 0) <= window) {
    const auto direct = base::ReadJpegSize(expected[0]);
    if (dims.has_value() != direct.has_value() ||
        (dims && (dims->width != direct->width || dims->height != direct->height))) {
      return "the first pass reads another size than the first image has";
    }
  }
  return {};
}

}  // namespace fuzz
