#include "backend/common/jpeg_depacketizer.hpp"

#include <algorithm>
#include <string>

#include "base/strings.hpp"

namespace common {
namespace {

// --- Error values -----------------------------------------------------------

class Category final : public std::error_category {
 public:
  constexpr Category() = default;
  const char* name() const noexcept override { return "jpeg depacketizer"; }
  std::string message(int value) const override {
    switch (static_cast<JpegDepacketizerErrc>(value)) {
      case JpegDepacketizerErrc::incomplete: return "frame incomplete";
      case JpegDepacketizerErrc::hole: return "fragment does not continue the frame";
      case JpegDepacketizerErrc::malformed: return "malformed RTP/JPEG packet";
      case JpegDepacketizerErrc::unsupported: return "unsupported RTP/JPEG parameters";
      case JpegDepacketizerErrc::missingTables: return "quantization tables not received";
    }
    return "unknown";
  }
};

// Constant-initialized, so that naming it costs no guard on the per-packet path.
constinit const Category kCategory;

std::unexpected<base::Error> fail(JpegDepacketizerErrc code, std::string message) {
  return base::fail(std::move(message), make_error_code(code));
}

// --- Byte helpers -----------------------------------------------------------

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2); }

std::uint8_t* put16(std::uint8_t* o, unsigned v) {
  o[0] = static_cast<std::uint8_t>(v >> 8);
  o[1] = static_cast<std::uint8_t>(v);
  return o + 2;
}

// --- RFC 2435 constants -----------------------------------------------------

constexpr std::size_t kMainHeaderSize = 8;
constexpr std::size_t kRestartHeaderSize = 4;
constexpr std::size_t kTableHeaderSize = 4;
// Fragment offsets have 24 bits: no frame is longer, which also bounds what a
// stream of garbage can make us hold.
constexpr std::size_t kMaxFrameData = std::size_t{1} << 24;

// Natural (row-major) index of each zig-zag position.
constexpr std::array<std::uint8_t, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// JPEG Tables K.1 (luminance) and K.2 (chrominance), in natural order.
constexpr std::array<std::uint8_t, 64> kLumaQuantizer = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChromaQuantizer = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// JPEG Annex K.3 tables: code-length counts, then symbols.
constexpr std::uint8_t kLumDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kLumDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kLumAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kChmDcCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kChmDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kChmAcCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The four DHT segments, built once: every image carries the same bytes.
constexpr std::size_t kHuffmanSegmentsSize = 4 * (5 + 16) + 12 + 162 + 12 + 162;

struct HuffmanSegments {
  std::array<std::uint8_t, kHuffmanSegmentsSize> bytes{};
  HuffmanSegments() {
    std::uint8_t* o = bytes.data();
    // Luminance DC, luminance AC, chrominance DC, chrominance AC, as RFC 2435 orders them.
    const int order[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // {class, id}
    for (const auto& [cls, id] : order) {
      const auto t = StandardJpegHuffmanTable(cls, id);
      *o++ = 0xFF;
      *o++ = 0xC4;  // DHT
      o = put16(o, static_cast<unsigned>(3 + t.counts.size() + t.symbols.size()));
      *o++ = static_cast<std::uint8_t>(cls << 4 | id);
      o = std::copy(t.counts.begin(), t.counts.end(), o);
      o = std::copy(t.symbols.begin(), t.symbols.end(), o);
    }
  }
};

const HuffmanSegments& huffmanSegments() {
  static const HuffmanSegments segments;
  return segments;
}

const JpegQuantTables& derivedTables(int q) {
  static const auto all = [] {
    std::array<JpegQuantTables, 99> a;
    for (int i = 1; i <= 99; ++i) a[static_cast<std::size_t>(i - 1)] = JpegTablesForQ(i);
    return a;
  }();
  return all[static_cast<std::size_t>(q - 1)];
}

// Reads one table of 64 coefficients; a 16-bit table whose values all fit in
// 8 bits is stored as an 8-bit one, because an 8-bit JPEG process must not use
// 16-bit tables and decoders may say so.
JpegQuantTable readTable(const std::uint8_t* p, bool wide) {
  JpegQuantTable t;
  if (!wide) {
    std::copy(p, p + 64, t.bytes.begin());
    return t;
  }
  bool fits = true;
  for (std::size_t i = 0; i < 64; ++i) fits = fits && p[2 * i] == 0;
  if (fits) {
    for (std::size_t i = 0; i < 64; ++i) t.bytes[i] = p[2 * i + 1];
  } else {
    t.wide = true;
    std::copy(p, p + 128, t.bytes.begin());
  }
  return t;
}

std::size_t dqtSegmentSize(const JpegQuantTables& tables) {
  std::size_t size = 4;
  for (const auto& t : tables.table) {
    if (t) size += 1 + (t->wide ? 128 : 64);
  }
  return size;
}

bool isStartOfFrame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// What the ONVIF JPEG header extension said about this frame.
struct OnvifHeader {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool hasSize = false;
  std::optional<std::uint16_t> restartInterval;
  JpegQuantTables tables;  // only the tables it defines are present
};

// The extension body is a run of JPEG marker segments, possibly with 0xFF
// fill bytes before a marker and padding at the end to a 32-bit boundary.
base::Status parseOnvifHeader(std::span<const std::uint8_t> body, OnvifHeader& out) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] != 0xFF) break;  // padding that is not fill bytes ends the run
    while (pos < body.size() && body[pos] == 0xFF) ++pos;
    if (pos == body.size()) break;
    const std::uint8_t marker = body[pos++];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image or start of the scan
    if (body.size() - pos < 2) return fail(JpegDepacketizerErrc::malformed, "ONVIF JPEG header runs past the extension");
    const std::size_t length = be16(&body[pos]);
    if (length < 2 || length > body.size() - pos) {
      return fail(JpegDepacketizerErrc::malformed, "ONVIF JPEG header runs past the extension");
    }
    const auto segment = body.subspan(pos + 2, length - 2);
    pos += length;
    if (isStartOfFrame(marker)) {
      if (segment.size() < 6) return fail(JpegDepacketizerErrc::malformed, "ONVIF SOF segment too short");
      out.height = be16(&segment[1]);
      out.width = be16(&segment[3]);
      if (out.width == 0 || out.height == 0) {
        return fail(JpegDepacketizerErrc::malformed, "ONVIF SOF segment with an empty picture");
      }
      out.hasSize = true;
    } else if (marker == 0xDD) {  // DRI
      if (segment.size() < 2) return fail(JpegDepacketizerErrc::malformed, "ONVIF DRI segment too short");
      out.restartInterval = be16(&segment[0]);
    } else if (marker == 0xDB) {  // DQT: one or more tables
      std::size_t t = 0;
      while (t < segment.size()) {
        const bool wide = (segment[t] >> 4) != 0;
        const std::size_t id = segment[t] & 0x0F;
        const std::size_t size = wide ? 128 : 64;
        if (segment.size() - t - 1 < size) {
          return fail(JpegDepacketizerErrc::malformed, "ONVIF DQT segment too short");
        }
        if (id < 2) out.tables.table[id] = readTable(&segment[t + 1], wide);
        t += 1 + size;
      }
    }
  }
  return {};
}

}  // namespace

const std::error_category& jpegDepacketizerCategory() { return kCategory; }

std::error_code make_error_code(JpegDepacketizerErrc e) {
  return {static_cast<int>(e), jpegDepacketizerCategory()};
}

JpegHuffmanTable StandardJpegHuffmanTable(int tableClass, int id) {
  if (tableClass == 0) {
    return id == 0 ? JpegHuffmanTable{kLumDcCounts, kLumDcSymbols} : JpegHuffmanTable{kChmDcCounts, kChmDcSymbols};
  }
  return id == 0 ? JpegHuffmanTable{kLumAcCounts, kLumAcSymbols} : JpegHuffmanTable{kChmAcCounts, kChmAcSymbols};
}

// RFC 2435 Appendix A scales Tables K.1 and K.2, which JPEG prints in
// natural order, and its sample code stores the result in that order too.
// A DQT segment wants zig-zag order (as the RFC's section 3.1.8 says of the
// in-band tables), and that is what senders quantize with, so the scaled
// tables are emitted in zig-zag order.
JpegQuantTables JpegTablesForQ(int q) {
  const int factor = std::clamp(q, 1, 99);
  const int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  JpegQuantTable luma;
  JpegQuantTable chroma;
  for (std::size_t i = 0; i < 64; ++i) {
    const int lq = (kLumaQuantizer[kZigZag[i]] * scale + 50) / 100;
    const int cq = (kChromaQuantizer[kZigZag[i]] * scale + 50) / 100;
    luma.bytes[i] = static_cast<std::uint8_t>(std::clamp(lq, 1, 255));
    chroma.bytes[i] = static_cast<std::uint8_t>(std::clamp(cq, 1, 255));
  }
  JpegQuantTables tables;
  tables.table[0] = luma;
  tables.table[1] = chroma;
  return tables;
}

struct JpegDepacketizer::FrameHeader {
  std::uint8_t type = 0;  // 0 (4:2:2) or 1 (4:2:0)
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t restartInterval = 0;
};

JpegDepacketizer::JpegDepacketizer(std::shared_ptr<JpegTableCache> cache) : cache_(std::move(cache)) {
  if (!cache_) cache_ = std::make_shared<JpegTableCache>();
}

JpegDepacketizer CreateDecoder() { return JpegDepacketizer(std::make_shared<JpegTableCache>()); }
JpegDepacketizer CreateDecoder(std::shared_ptr<JpegTableCache> cache) { return JpegDepacketizer(std::move(cache)); }

void JpegDepacketizer::reset() {
  image_.reset();
  gathered_ = 0;
}

base::Result<JpegImage> JpegDepacketizer::push(const RtpPacket& packet) {
  // Most packets continue the frame in progress: they take this short path,
  // everything else (a frame's first packet, holes, broken headers) the long one.
  const std::span<const std::uint8_t> p = packet.payload;
  if (image_ && p.size() >= kMainHeaderSize + kRestartHeaderSize && gathered_ != 0 && be24(&p[1]) == gathered_ &&
      be32(&p[4]) == mainFields_ && packet.timestamp == timestamp_) {
    const std::size_t pos = p[4] >= 64 ? kMainHeaderSize + kRestartHeaderSize : kMainHeaderSize;
    const std::size_t size = p.size() - pos;
    if (size <= kMaxFrameData - gathered_) {
      image_->insert(image_->end(), p.begin() + static_cast<std::ptrdiff_t>(pos), p.end());
      gathered_ += size;
      if (!packet.marker) return incomplete();
      return finishFrame();
    }
  }
  return pushSlowly(packet);
}

base::Result<JpegImage> JpegDepacketizer::incomplete() {
  // Most packets end here, so the failure is a copy of one made once.
  static const base::Error kIncomplete("need more data", make_error_code(JpegDepacketizerErrc::incomplete));
  return base::Result<JpegImage>(std::unexpect, kIncomplete);
}

base::Result<JpegImage> JpegDepacketizer::pushSlowly(const RtpPacket& packet) {
  const std::span<const std::uint8_t> p = packet.payload;
  if (p.size() < kMainHeaderSize) {
    reset();
    return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG main header runs past the packet");
  }
  const std::uint32_t offset = be24(&p[1]);
  const std::uint8_t type = p[4];
  std::size_t pos = kMainHeaderSize;
  if (type >= 64 && type < 128) {
    if (p.size() < kMainHeaderSize + kRestartHeaderSize) {
      reset();
      return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG restart marker header runs past the packet");
    }
    pos += kRestartHeaderSize;
  }

  if (offset == 0) {
    reset();
    if (auto started = startFrame(packet, p.subspan(pos), pos); !started) {
      reset();
      return std::unexpected(std::move(started.error()));
    }
  } else if (!image_) {
    return fail(JpegDepacketizerErrc::hole, "fragment without the start of its frame");
  } else if (offset != gathered_) {
    reset();
    return fail(JpegDepacketizerErrc::hole, "fragment offset does not continue the frame");
  } else if (packet.timestamp != timestamp_ || be32(&p[4]) != mainFields_) {
    reset();
    return fail(JpegDepacketizerErrc::hole, "fragment belongs to another frame");
  }

  const std::size_t size = p.size() - pos;
  if (size > kMaxFrameData - gathered_) {
    reset();
    return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG frame longer than 2^24 bytes");
  }
  image_->insert(image_->end(), p.begin() + static_cast<std::ptrdiff_t>(pos), p.end());
  gathered_ += size;
  if (!packet.marker) return incomplete();
  return finishFrame();
}

base::Result<JpegImage> JpegDepacketizer::finishFrame() {
  // The scan may end with its EOI or without; it may not end twice.
  auto& image = *image_;
  const std::size_t n = image.size();
  if (!(gathered_ >= 2 && image[n - 2] == 0xFF && image[n - 1] == 0xD9)) {
    image.push_back(0xFF);
    image.push_back(0xD9);
  }
  // Frame sizes wander; the hint follows the larger ones and forgets them slowly.
  std::size_t& hint = cache_->dataSizeHint_;
  hint = std::max(gathered_, hint - hint / 16);
  gathered_ = 0;
  return JpegImage(std::move(image_));
}

base::Status JpegDepacketizer::startFrame(const RtpPacket& packet, std::span<const std::uint8_t> rest,
                                          std::size_t& dataStart) {
  const std::span<const std::uint8_t> p = packet.payload;
  const std::uint8_t type = p[4];
  const std::uint8_t q = p[5];
  JpegTableCache& cache = *cache_;
  timestamp_ = packet.timestamp;
  mainFields_ = be32(&p[4]);
  gathered_ = 0;

  // The bytes that decide the headers, as the packet carries them. Frames
  // with the ONVIF extension, which may refer to the previous frame, are
  // always built anew.
  const bool onvif = packet.extension && (packet.extensionProfile == 0xFFD8 || packet.extensionProfile == 0xFFFF);
  const std::span<const std::uint8_t> mainKey = p.subspan(4, type >= 64 && type < 128 ? 6 : 4);
  std::span<const std::uint8_t> tableKey;
  bool reusable = !onvif;
  if (reusable && q >= 128) {
    const std::size_t length = rest.size() >= kTableHeaderSize ? be16(&rest[2]) : 0;
    reusable = rest.size() >= kTableHeaderSize && length <= 256 && length <= rest.size() - kTableHeaderSize;
    if (reusable) tableKey = rest.first(kTableHeaderSize + length);
  }
  const std::vector<std::uint8_t>& key = cache.headerKey_;
  if (reusable && !cache.header_.empty() && key.size() == mainKey.size() + tableKey.size() &&
      std::equal(mainKey.begin(), mainKey.end(), key.begin()) &&
      std::equal(tableKey.begin(), tableKey.end(), key.begin() + static_cast<std::ptrdiff_t>(mainKey.size()))) {
    dataStart += tableKey.size();
    newImage(cache.header_);
    return {};
  }

  // Whatever the outcome, the headers kept so far no longer follow from the
  // state that building these may change.
  cache.header_.clear();
  if (auto built = buildHeaders(packet, rest, dataStart, reusable); !built) return built;
  if (reusable) {
    cache.headerKey_.assign(mainKey.begin(), mainKey.end());
    cache.headerKey_.insert(cache.headerKey_.end(), tableKey.begin(), tableKey.end());
  }
  return {};
}

base::Status JpegDepacketizer::buildHeaders(const RtpPacket& packet, std::span<const std::uint8_t> rest,
                                            std::size_t& dataStart, bool reusable) {
  const std::span<const std::uint8_t> p = packet.payload;
  const std::uint8_t type = p[4];
  const std::uint8_t q = p[5];
  FrameHeader h;
  if (type >= 128 || (type & 0x3F) > 1) {
    return fail(JpegDepacketizerErrc::unsupported, base::cat("unsupported RTP/JPEG type ", static_cast<int>(type)));
  }
  h.type = type & 0x3F;
  h.width = static_cast<std::uint16_t>(p[6] * 8);
  h.height = static_cast<std::uint16_t>(p[7] * 8);
  if (type >= 64) h.restartInterval = be16(&p[8]);

  const bool onvif = packet.extension && (packet.extensionProfile == 0xFFD8 || packet.extensionProfile == 0xFFFF);
  JpegQuantTables tables;
  JpegTableCache& cache = *cache_;

  if (q >= 128) {
    if (rest.size() < kTableHeaderSize) {
      return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG quantization table header runs past the packet");
    }
    const std::uint8_t precision = rest[1];
    const std::size_t length = be16(&rest[2]);
    rest = rest.subspan(kTableHeaderSize);
    if (length > rest.size()) {
      return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG quantization tables run past the packet");
    }
    if (length == 0) {
      if (q == 255) return fail(JpegDepacketizerErrc::malformed, "Q 255 without quantization tables");
      if (cache.byQ_[q - 128]) tables = *cache.byQ_[q - 128];
    } else {
      // Types 0 and 1 use two tables; bits and tables beyond those are ignored.
      std::size_t used = 0;
      for (std::size_t i = 0; i < 2 && used < length; ++i) {
        const bool wide = ((precision >> i) & 1) != 0;
        const std::size_t size = wide ? 128 : 64;
        if (length - used < size) {
          return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG quantization table data is not whole tables");
        }
        tables.table[i] = readTable(&rest[used], wide);
        used += size;
      }
      if (q < 255) cache.byQ_[q - 128] = tables;
    }
    dataStart += kTableHeaderSize + length;
  } else if (q >= 1 && q <= 99) {
    tables = derivedTables(q);
  } else if (q == 0 && onvif) {
    // ONVIF: the previous frame's tables, unless the extension brings its own.
    if (cache.previousTables_) tables = *cache.previousTables_;
  } else {
    return fail(JpegDepacketizerErrc::unsupported, base::cat("reserved RTP/JPEG Q value ", static_cast<int>(q)));
  }

  if (onvif) {
    OnvifHeader onvifHeader;
    if (auto parsed = parseOnvifHeader(packet.extensionBody, onvifHeader); !parsed) return parsed;
    if (onvifHeader.hasSize) {
      h.width = onvifHeader.width;
      h.height = onvifHeader.height;
    } else if (h.width == 0 && h.height == 0) {
      h.width = cache.previousWidth_;
      h.height = cache.previousHeight_;
    }
    if (onvifHeader.restartInterval) h.restartInterval = *onvifHeader.restartInterval;
    for (std::size_t i = 0; i < 2; ++i) {
      if (onvifHeader.tables.table[i]) tables.table[i] = onvifHeader.tables.table[i];
    }
  }
  if (!tables.table[0]) {
    return fail(JpegDepacketizerErrc::missingTables,
                base::cat("no quantization tables received for Q ", static_cast<int>(q)));
  }
  if (h.width == 0 || h.height == 0) {
    return fail(JpegDepacketizerErrc::malformed, "RTP/JPEG picture width or height is zero");
  }

  cache.previousTables_ = tables;
  cache.previousWidth_ = h.width;
  cache.previousHeight_ = h.height;
  writeHeaders(h, tables, reusable);
  return {};
}

void JpegDepacketizer::writeHeaders(const FrameHeader& h, const JpegQuantTables& tables, bool reusable) {
  const auto& huffman = huffmanSegments().bytes;
  constexpr std::size_t kMaxHeader = 2 + (4 + 2 * 129) + 6 + 19 + kHuffmanSegmentsSize + 14;
  std::array<std::uint8_t, kMaxHeader> header;
  std::uint8_t* o = header.data();

  *o++ = 0xFF;
  *o++ = 0xD8;  // SOI

  *o++ = 0xFF;
  *o++ = 0xDB;  // DQT, both tables in one segment
  o = put16(o, static_cast<unsigned>(dqtSegmentSize(tables) - 2));
  for (std::size_t i = 0; i < 2; ++i) {
    if (!tables.table[i]) continue;
    const auto& t = *tables.table[i];
    *o++ = static_cast<std::uint8_t>((t.wide ? 0x10 : 0x00) | i);  // precision, table id
    o = std::copy_n(t.bytes.begin(), t.wide ? 128 : 64, o);
  }

  if (h.restartInterval != 0) {
    *o++ = 0xFF;
    *o++ = 0xDD;  // DRI
    o = put16(o, 4);
    o = put16(o, h.restartInterval);
  }

  // Chrominance shares the luminance table when the sender gave only one.
  const std::uint8_t chromaTable = tables.table[1] ? 1 : 0;
  *o++ = 0xFF;
  *o++ = 0xC0;  // SOF0, baseline
  o = put16(o, 17);
  *o++ = 8;  // sample precision
  o = put16(o, h.height);
  o = put16(o, h.width);
  *o++ = 3;                                   // components Y, Cb, Cr numbered 1, 2, 3
  *o++ = 1;
  *o++ = h.type == 0 ? 0x21 : 0x22;           // Y: 2x1 for 4:2:2, 2x2 for 4:2:0
  *o++ = 0;                                   // Y: quantization table 0
  *o++ = 2;
  *o++ = 0x11;
  *o++ = chromaTable;
  *o++ = 3;
  *o++ = 0x11;
  *o++ = chromaTable;

  o = std::copy(huffman.begin(), huffman.end(), o);

  *o++ = 0xFF;
  *o++ = 0xDA;  // SOS
  o = put16(o, 12);
  *o++ = 3;
  *o++ = 1;
  *o++ = 0x00;  // Y: DC table 0, AC table 0
  *o++ = 2;
  *o++ = 0x11;  // Cb: DC table 1, AC table 1
  *o++ = 3;
  *o++ = 0x11;  // Cr: DC table 1, AC table 1
  *o++ = 0;     // spectral selection start
  *o++ = 63;    // spectral selection end
  *o++ = 0;     // successive approximation

  const std::span<const std::uint8_t> headers(header.data(), o);
  if (reusable) cache_->header_.assign(headers.begin(), headers.end());
  newImage(headers);
}

void JpegDepacketizer::newImage(std::span<const std::uint8_t> headers) {
  // One buffer per image, sized so that the payload is copied into it once:
  // the recent frames' size with some room, or a generous first guess.
  const std::size_t hint = cache_->dataSizeHint_;
  const std::size_t expected = hint != 0 ? hint + hint / 8 + 4096 : 256 * 1024;
  image_ = std::make_shared<std::vector<std::uint8_t>>();
  image_->reserve(headers.size() + expected + 2);
  image_->assign(headers.begin(), headers.end());
}

}  // namespace common
