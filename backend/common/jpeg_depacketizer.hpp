#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "backend/common/rtp.hpp"
#include "base/error.hpp"

namespace common {

// A complete JPEG image, immutable once made, shared without copying.
using JpegImage = std::shared_ptr<const std::vector<std::uint8_t>>;

// Why a packet did not yield an image. `incomplete` is the normal answer for
// every packet of a frame but the last one.
enum class JpegDepacketizerErrc {
  incomplete = 1,  // the frame needs more packets
  hole,            // the fragment does not continue the data gathered so far
  malformed,       // a header does not fit the packet or breaks RFC 2435
  unsupported,     // a type or Q value that is reserved or defined out of band
  missingTables,   // Q 128-254 (or ONVIF Q 0) without tables and none received before
};

const std::error_category& jpegDepacketizerCategory();
std::error_code make_error_code(JpegDepacketizerErrc e);

}  // namespace common

template <>
struct std::is_error_code_enum<common::JpegDepacketizerErrc> : std::true_type {};

namespace common {

// One quantization table as it goes into a DQT segment: 64 values in zig-zag
// order, one byte each, or two bytes each (big-endian) when `wide`.
struct JpegQuantTable {
  bool wide = false;
  std::array<std::uint8_t, 128> bytes{};
};

// The luminance table and, when the sender gave one, the chrominance table.
// A sender that gives only one table (ffmpeg does) means it for all three
// components.
struct JpegQuantTables {
  std::array<std::optional<JpegQuantTable>, 2> table;
};

// What a connection remembers across frames and across depacketizers: the
// tables last received for each Q from 128 to 254 (RFC 2435 lets a sender
// send them once), the previous frame's tables and picture size (the ONVIF
// header extension refers to them), and the recent frames' sizes, which size
// the next image's buffer. The stream routine replaces its depacketizer
// after a packet loss; handing the same cache to the new one keeps this
// knowledge. Not thread-safe: one depacketizer uses it at a time.
class JpegTableCache {
 public:
  JpegTableCache() = default;

 private:
  friend class JpegDepacketizer;
  std::array<std::optional<JpegQuantTables>, 127> byQ_;  // index Q - 128
  std::optional<JpegQuantTables> previousTables_;
  std::uint16_t previousWidth_ = 0;
  std::uint16_t previousHeight_ = 0;
  std::size_t dataSizeHint_ = 0;
  // The headers (SOI to SOS) of the last frame whose headers were built, and
  // the packet bytes they follow from: main header fields, restart interval,
  // quantization table header with its tables. A camera repeats these, so
  // most frames copy the headers instead of building them.
  std::vector<std::uint8_t> headerKey_;
  std::vector<std::uint8_t> header_;  // empty: none to reuse
};

// Rebuilds JPEG images from RTP/JPEG packets (RFC 2435): give it every packet
// of payload type 26 in order of arrival. The packet with the marker bit that
// completes a frame whose fragments arrived without a hole yields the image:
// SOI, DQT, [DRI], SOF0, the standard DHT, SOS, the entropy-coded data, and
// EOI unless the data already ends with one. Every other packet yields a
// failure saying why. A packet with fragment offset 0 always starts a new
// frame and drops a partial one. Never reads outside the packet.
//
// Each image is one new buffer: the headers, then every payload byte copied
// into it once as its packet arrives, so the packets' buffers need not
// outlive push(). The buffer is handed over on completion and never touched
// again.
//
// Beyond RFC 2435 it understands the ONVIF JPEG header extension (profile
// 0xFFD8 or 0xFFFF on a frame's first packet): SOF, DRI and DQT segments in
// it override the picture size, restart interval and tables, which is how
// cameras send pictures wider or taller than 2040 pixels.
class JpegDepacketizer {
 public:
  explicit JpegDepacketizer(std::shared_ptr<JpegTableCache> cache);
  // Move-only: two copies would write into the same image.
  JpegDepacketizer(JpegDepacketizer&&) noexcept = default;
  JpegDepacketizer& operator=(JpegDepacketizer&&) noexcept = default;
  JpegDepacketizer(const JpegDepacketizer&) = delete;
  JpegDepacketizer& operator=(const JpegDepacketizer&) = delete;

  base::Result<JpegImage> push(const RtpPacket& packet);

  // Drops the frame in progress, if any; the cache is kept.
  void reset();
  [[nodiscard]] bool frameInProgress() const { return image_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<JpegTableCache>& cache() const { return cache_; }

 private:
  struct FrameHeader;
  base::Result<JpegImage> pushSlowly(const RtpPacket& packet);
  base::Result<JpegImage> finishFrame();
  static base::Result<JpegImage> incomplete();
  base::Status startFrame(const RtpPacket& packet, std::span<const std::uint8_t> afterMainHeader,
                          std::size_t& dataStart);
  base::Status buildHeaders(const RtpPacket& packet, std::span<const std::uint8_t> afterMainHeader,
                            std::size_t& dataStart, bool reusable);
  void writeHeaders(const FrameHeader& h, const JpegQuantTables& tables, bool reusable);
  void newImage(std::span<const std::uint8_t> headers);

  std::shared_ptr<JpegTableCache> cache_;
  std::shared_ptr<std::vector<std::uint8_t>> image_;  // the frame in progress
  std::size_t gathered_ = 0;                          // entropy-coded bytes so far
  std::uint32_t timestamp_ = 0;
  std::uint32_t mainFields_ = 0;  // type, Q, width, height of the first packet
};

// A new depacketizer with no frame in progress, with a cache of its own or
// sharing the given one (see JpegTableCache).
JpegDepacketizer CreateDecoder();
JpegDepacketizer CreateDecoder(std::shared_ptr<JpegTableCache> cache);

// The tables RFC 2435 derives from Q 1 to 99 (the IJG scaling of the tables
// of JPEG Annex K), in zig-zag order as they go into a DQT segment.
JpegQuantTables JpegTablesForQ(int q);

// One of the four standard Huffman tables of JPEG Annex K.3 that RFC 2435
// prescribes: the 16 code-length counts and the symbols.
struct JpegHuffmanTable {
  std::span<const std::uint8_t> counts;
  std::span<const std::uint8_t> symbols;
};
// tableClass 0 = DC, 1 = AC; id 0 = luminance, 1 = chrominance.
JpegHuffmanTable StandardJpegHuffmanTable(int tableClass, int id);

}  // namespace common
