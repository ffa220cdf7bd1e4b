/*
 * Builds RTP packets for three payload kinds: RFC 2435 Motion JPEG, RFC 6184 H.264, and a stereo
 * pair of JPEGs with a length prefix. Each packetizer writes its payloads through MakeRtpPacket,
 * which takes and advances the sequence number in the RtpStream it is given, so successive calls
 * with one stream number their packets consecutively across frames. JPEG input is first checked
 * and taken apart by ParseJpeg. H.264 input is cut by SplitAnnexB and grouped by GroupAccessUnits,
 * and then one access unit is packetized per call.
 */
#include "tools/camsim/packetizer.hpp"

#include <algorithm>

#include "backend/common/jpeg_depacketizer.hpp"
#include "base/strings.hpp"

namespace camsim {
namespace {

void put16(Datagram& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Datagram& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Checks one DHT segment against the standard tables of RFC 2435.
base::Status checkHuffman(std::span<const std::uint8_t> segment) {
  // A DHT segment may hold several tables back to back, each being a class/id byte, 16 code-length
  // counts and as many symbols as the counts add up to. Every table must be class 0 or 1 with id 0
  // or 1 and match the standard one; a JPEG with no DHT at all passes.
  std::size_t pos = 0;
  while (pos < segment.size()) {
    if (segment.size() - pos < 17) return base::fail("JPEG DHT segment too short");
    const int tableClass = segment[pos] >> 4;
    const int id = segment[pos] & 0x0F;
    const auto counts = segment.subspan(pos + 1, 16);
    std::size_t symbols = 0;
    for (auto c : counts) symbols += c;
    if (segment.size() - pos - 17 < symbols) return base::fail("JPEG DHT segment too short");
    if (tableClass > 1 || id > 1) return base::fail("JPEG uses Huffman tables beyond the standard ones");
    const auto standard = common::StandardJpegHuffmanTable(tableClass, id);
    if (!sameBytes(counts, standard.counts) || !sameBytes(segment.subspan(pos + 17, symbols), standard.symbols)) {
      return base::fail("RFC 2435 carries only the standard Huffman tables; this JPEG uses others");
    }
    pos += 17 + symbols;
  }
  return {};
}

}  // namespace

// Writes the 12-byte RTP header, with CSRC count 0, and then the payload. The sequence number is
// taken from stream and advanced, and put16 keeps only its low 16 bits. With an extension profile
// the length field counts 32-bit words, so the body must be a multiple of 4 bytes; the JPEG
// packetizer pads it to that.
Datagram MakeRtpPacket(RtpStream& stream, std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
                       std::optional<std::uint16_t> extensionProfile, std::span<const std::uint8_t> extensionBody) {
  Datagram d;
  d.reserve(12 + (extensionProfile ? 4 + extensionBody.size() : 0) + payload.size());
  d.push_back(extensionProfile ? 0x90 : 0x80);  // version 2, extension bit
  d.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (stream.payloadType & 0x7F)));
  put16(d, stream.nextSequence++);
  put32(d, timestamp);
  put32(d, stream.ssrc);
  if (extensionProfile) {
    put16(d, *extensionProfile);
    put16(d, static_cast<unsigned>(extensionBody.size() / 4));
    d.insert(d.end(), extensionBody.begin(), extensionBody.end());
  }
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Walks the marker segments up to the start of scan, collecting quantization tables, frame size,
// the RFC 2435 type and the restart interval. It rejects any image that RFC 2435 cannot describe.
base::Result<JpegParts> ParseJpeg(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return base::fail("not a JPEG image");
  JpegParts parts;
  std::array<std::vector<std::uint8_t>, 4> tables;
  std::array<bool, 4> wide{};
  std::array<std::uint8_t, 3> componentIds{};
  std::array<std::uint8_t, 3> componentTables{};
  bool haveFrame = false;
  std::size_t pos = 2;
  while (true) {
    if (pos >= jpeg.size() || jpeg[pos] != 0xFF) return base::fail("JPEG marker expected");
    while (pos < jpeg.size() && jpeg[pos] == 0xFF) ++pos;
    if (pos >= jpeg.size()) return base::fail("JPEG ends before its scan");
    const std::uint8_t marker = jpeg[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9) return base::fail("JPEG ends before its scan");
    if (jpeg.size() - pos < 2) return base::fail("JPEG segment runs past the end");
    const std::size_t length = be16(&jpeg[pos]);
    // The length counts its own two bytes, so 2 means an empty segment.
    if (length < 2 || length > jpeg.size() - pos) return base::fail("JPEG segment runs past the end");
    const auto s = jpeg.subspan(pos + 2, length - 2);
    pos += length;

    if (marker == 0xDB) {  // DQT
      std::size_t t = 0;
      while (t < s.size()) {
        // A non-zero precision nibble means 16-bit entries, 128 bytes instead of 64. A later table
        // with the same id replaces the earlier one.
        const bool isWide = (s[t] >> 4) != 0;
        const std::size_t id = s[t] & 0x0F;
        const std::size_t size = isWide ? 128 : 64;
        if (id > 3 || s.size() - t - 1 < size) return base::fail("JPEG DQT segment is malformed");
        tables[id].assign(s.begin() + static_cast<std::ptrdiff_t>(t + 1),
                          s.begin() + static_cast<std::ptrdiff_t>(t + 1 + size));
        wide[id] = isWide;
        t += 1 + size;
      }
    } else if (marker == 0xC0 || marker == 0xC1) {  // SOF0, SOF1
      if (s.size() < 15 || s[0] != 8 || s[5] != 3) {
        return base::fail("RFC 2435 carries 8-bit JPEG with three components only");
      }
      parts.height = be16(&s[1]);
      parts.width = be16(&s[3]);
      // Luma sampled 2x2 maps to RFC 2435 type 1 (4:2:0), and luma sampled 2x1 maps to type 0
      // (4:2:2).
      const std::uint8_t luma = s[7];
      if (luma == 0x22) {
        parts.type = 1;
      } else if (luma == 0x21) {
        parts.type = 0;
      } else {
        return base::fail("RFC 2435 carries 4:2:0 and 4:2:2 JPEG only");
      }
      for (std::size_t c = 0; c < 3; ++c) {
        componentIds[c] = s[6 + 3 * c];
        componentTables[c] = s[8 + 3 * c];
        if (componentTables[c] > 3) return base::fail("JPEG SOF refers to a missing quantization table");
      }
      // Both chroma components must be sampled 1x1 and share one quantization table, since only
      // two tables, luma and chroma, are carried.
      if (s[10] != 0x11 || s[13] != 0x11 || componentTables[1] != componentTables[2]) {
        return base::fail("RFC 2435 carries 4:2:0 and 4:2:2 JPEG only");
      }
      haveFrame = true;
    } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return base::fail("RFC 2435 carries baseline JPEG only");
    } else if (marker == 0xC4) {  // DHT
      if (auto ok = checkHuffman(s); !ok) return std::unexpected(ok.error());
    } else if (marker == 0xDD) {  // DRI
      if (s.size() < 2) return base::fail("JPEG DRI segment is malformed");
      parts.restartInterval = be16(&s[0]);
    } else if (marker == 0xDA) {  // SOS
      if (!haveFrame) return base::fail("JPEG scan before its frame header");
      if (s.size() < 10 || s[0] != 3 || s[1] != componentIds[0] || s[3] != componentIds[1] ||
          s[5] != componentIds[2] || s[2] != 0x00 || s[4] != 0x11 || s[6] != 0x11) {
        return base::fail("RFC 2435 carries one interleaved scan with the standard table choice only");
      }
      break;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t id = componentTables[i];
    if (tables[id].empty()) return base::fail("JPEG SOF refers to a missing quantization table");
    parts.tables[i] = tables[id];
    parts.wideTables[i] = wide[id];
  }
  // The scan runs to the first EOI: in entropy-coded data 0xFF is followed by
  // 0x00 or a restart marker, so FF D9 can be nothing else.
  std::size_t end = pos;
  while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] == 0xD9)) ++end;
  // When FF D9 is found the scan keeps the EOI; otherwise everything to the end of the input is
  // scan data, which may be nothing.
  end = end + 1 < jpeg.size() ? end + 2 : jpeg.size();
  parts.scan = jpeg.subspan(pos, end - pos);
  return parts;
}

base::Result<std::vector<Datagram>> JpegPacketizer::packetize(std::span<const std::uint8_t> jpeg, RtpStream& stream,
                                                              std::uint32_t timestamp) {
  auto parsed = ParseJpeg(jpeg);
  if (!parsed) return std::unexpected(parsed.error());
  const JpegParts& parts = *parsed;
  const std::uint8_t q = options_.q;
  // Q 0 and Q 100 to 127 are reserved. The check runs on every frame, so a bad --q fails on the
  // first one.
  if (q == 0 || (q >= 100 && q < 128)) return base::fail(base::cat("Q ", static_cast<int>(q), " is reserved"));

  // The main header holds width and height in 8-pixel units in one byte each, so 255 units, 2040
  // pixels, is the most it can express; for 2041, (2041+7)/8 is 256. Larger pictures put 0 there
  // and rely on the ONVIF extension.
  const bool large = parts.width > 2040 || parts.height > 2040;
  const bool onvif = options_.onvif || large;
  // The ONVIF extension: SOF and DRI, padded with 0xFF to whole words.
  std::vector<std::uint8_t> extension;
  if (onvif) {
    const auto w = static_cast<unsigned>(parts.width);
    const auto h = static_cast<unsigned>(parts.height);
    const std::uint8_t chroma = 1;
    extension = {0xFF, 0xC0, 0x00, 0x11, 0x08,
                 static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                 static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                 3, 1, static_cast<std::uint8_t>(parts.type == 0 ? 0x21 : 0x22), 0,
                 2, 0x11, chroma, 3, 0x11, chroma};
    // The SOF copy is 19 bytes, so padding adds one 0xFF; with the 6-byte DRI appended it is 25
    // bytes, and padding adds three.
    if (parts.restartInterval != 0) {
      extension.insert(extension.end(), {0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(parts.restartInterval >> 8),
                                         static_cast<std::uint8_t>(parts.restartInterval)});
    }
    while (extension.size() % 4 != 0) extension.push_back(0xFF);
  }

  // Main header, restart marker header, quantization table header.
  Datagram header;
  header.push_back(0);  // type-specific: progressive scan
  header.insert(header.end(), {0, 0, 0});  // fragment offset, set per packet
  // Type 0 or 1, plus 64 when restart markers are used, which also adds the 4-byte restart header
  // below.
  header.push_back(static_cast<std::uint8_t>(parts.type + (parts.restartInterval != 0 ? 64 : 0)));
  header.push_back(q);
  header.push_back(large ? 0 : static_cast<std::uint8_t>((parts.width + 7) / 8));
  header.push_back(large ? 0 : static_cast<std::uint8_t>((parts.height + 7) / 8));
  if (parts.restartInterval != 0) {
    put16(header, parts.restartInterval);
    put16(header, 0xFFFF);  // F = L = 1, count 0x3FFF: reassemble the whole frame
  }
  // Packets after the first repeat only the main and restart headers; the quantization table
  // header goes in the first packet alone.
  const std::size_t laterHeaderSize = header.size();
  if (q >= 128) {
    // With --tables-once and Q 128 to 254, later frames send the table header with length 0, while
    // Q 255 always carries the tables. The flag is set on every in-band frame, whether or not the
    // tables went out.
    const bool send = !(options_.tablesOnce && q < 255 && tablesSent_);
    header.push_back(0);  // MBZ
    header.push_back(static_cast<std::uint8_t>((parts.wideTables[0] ? 1 : 0) | (parts.wideTables[1] ? 2 : 0)));
    put16(header, send ? static_cast<unsigned>(parts.tables[0].size() + parts.tables[1].size()) : 0u);
    if (send) {
      header.insert(header.end(), parts.tables[0].begin(), parts.tables[0].end());
      header.insert(header.end(), parts.tables[1].begin(), parts.tables[1].end());
    }
    tablesSent_ = true;
  }
  // Guarantees at least one scan byte per packet; with a chunk of 0 the loop below would never
  // advance.
  if (header.size() + 1 > options_.maxPayload) return base::fail("maximum payload too small for the headers");

  std::vector<Datagram> packets;
  std::size_t offset = 0;
  Datagram payload;
  // The do-while means an empty scan still yields one header-only packet carrying the marker bit.
  // With Q 255, no restart interval and 8-bit tables, the first header is 140 bytes and later ones
  // 8, so 3000 scan bytes at a 1400-byte limit go out as 1260, 1392 and 348.
  do {
    const std::size_t headerSize = offset == 0 ? header.size() : laterHeaderSize;
    const std::size_t chunk = std::min(options_.maxPayload - headerSize, parts.scan.size() - offset);
    payload.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(headerSize));
    payload[1] = static_cast<std::uint8_t>(offset >> 16);
    payload[2] = static_cast<std::uint8_t>(offset >> 8);
    payload[3] = static_cast<std::uint8_t>(offset);
    const auto data = parts.scan.subspan(offset, chunk);
    payload.insert(payload.end(), data.begin(), data.end());
    offset += chunk;
    const bool last = offset == parts.scan.size();
    // True only for the first packet, since the first chunk is never empty; the ONVIF extension
    // rides on that packet alone.
    if (offset == chunk && onvif) {
      packets.push_back(MakeRtpPacket(stream, timestamp, last, payload, 0xFFD8, extension));
    } else {
      packets.push_back(MakeRtpPacket(stream, timestamp, last, payload));
    }
  } while (offset < parts.scan.size());
  return packets;
}

std::vector<Datagram> PacketizeStereo(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                      RtpStream& stream, std::uint32_t timestamp, std::size_t maxPayload) {
  // The frame is the left and right sizes as 8-byte little-endian integers, then the left and
  // right images. It is cut into maxPayload pieces with no per-packet header, and the marker is
  // set on the last piece. A 1000-byte left and 2000-byte right image at 1400 give 3016 bytes in
  // packets of 1400, 1400 and 216.
  std::vector<std::uint8_t> frame;
  frame.reserve(16 + left.size() + right.size());
  for (std::uint64_t length : {std::uint64_t{left.size()}, std::uint64_t{right.size()}}) {
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  frame.insert(frame.end(), left.begin(), left.end());
  frame.insert(frame.end(), right.begin(), right.end());

  std::vector<Datagram> packets;
  const std::span<const std::uint8_t> all(frame);
  for (std::size_t offset = 0; offset < all.size(); offset += maxPayload) {
    const std::size_t chunk = std::min(maxPayload, all.size() - offset);
    packets.push_back(MakeRtpPacket(stream, timestamp, offset + chunk == all.size(), all.subspan(offset, chunk)));
  }
  return packets;
}

std::vector<NalUnit> SplitAnnexB(std::span<const std::uint8_t> s) {
  // Positions just after each start code (00 00 01, also the 4-byte form).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<NalUnit> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // The next unit's three start-code bytes are cut off, then trailing zeros, which also removes
    // the extra zero of a four-byte start code. A unit left empty is dropped, so every returned
    // unit has at least one byte, which GroupAccessUnits relies on when it reads nal[0].
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // zero_byte and trailing_zero_8bits
    if (end > starts[k]) units.push_back(s.subspan(starts[k], end - starts[k]));
  }
  return units;
}

// A new access unit starts when a slice has already been collected and a NAL arrives that can only
// open the next one: AUD, SPS, PPS, SEI, types 14 to 18, or a slice whose first_mb_in_slice is 0,
// which shows as a leading 1 bit of its Exp-Golomb code. Non-slice NALs before the first slice
// join that slice's unit.
std::vector<AccessUnit> GroupAccessUnits(const std::vector<NalUnit>& nalUnits) {
  std::vector<AccessUnit> units;
  AccessUnit current;
  bool haveSlice = false;
  for (const NalUnit& nal : nalUnits) {
    const int type = nal[0] & 0x1F;
    const bool slice = type >= 1 && type <= 5;
    const bool firstSlice = slice && nal.size() > 1 && (nal[1] & 0x80) != 0;  // first_mb_in_slice == 0
    const bool prefix = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18);
    if (haveSlice && (prefix || firstSlice)) {
      units.push_back(std::move(current));
      current.clear();
      haveSlice = false;
    }
    current.push_back(nal);
    haveSlice = haveSlice || slice;
  }
  if (!current.empty()) units.push_back(std::move(current));
  return units;
}

std::vector<Datagram> PacketizeH264(const AccessUnit& accessUnit, RtpStream& stream, std::uint32_t timestamp,
                                    std::size_t maxPayload) {
  std::vector<Datagram> packets;
  for (std::size_t n = 0; n < accessUnit.size(); ++n) {
    const NalUnit nal = accessUnit[n];
    const bool lastNal = n + 1 == accessUnit.size();
    // A NAL that fits is sent whole, one per packet; the marker goes on the last packet of the
    // access unit.
    if (nal.size() <= maxPayload) {
      packets.push_back(MakeRtpPacket(stream, timestamp, lastNal, nal));
      continue;
    }
    // FU-A: the NAL header's F and NRI bits with type 28, then S/E and the type.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
    const std::uint8_t type = nal[0] & 0x1F;
    // The NAL header byte itself is not sent; its bits are carried by the indicator and the FU
    // header. A 3000-byte NAL at a 1400-byte limit leaves 2999 bytes, sent as 1398, 1398 and 203.
    const auto body = nal.subspan(1);
    Datagram payload;
    for (std::size_t offset = 0; offset < body.size();) {
      const std::size_t chunk = std::min(maxPayload - 2, body.size() - offset);
      const bool first = offset == 0;
      const bool last = offset + chunk == body.size();
      payload.assign({indicator, static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)});
      const auto data = body.subspan(offset, chunk);
      payload.insert(payload.end(), data.begin(), data.end());
      packets.push_back(MakeRtpPacket(stream, timestamp, lastNal && last, payload));
      offset += chunk;
    }
  }
  return packets;
}

}  // namespace camsim
