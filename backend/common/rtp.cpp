/*
 * Splits an RTP datagram into header fields and spans over its extension body and payload. Each
 * variable-length part is checked against the bytes still left before it is read. All spans point
 * into the caller's buffer.
 */
#include "backend/common/rtp.hpp"

namespace common {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

base::Result<RtpPacket> ParseRtp(std::span<const std::uint8_t> d) {
  constexpr std::size_t fixedHeader = 12;
  if (d.size() < fixedHeader) return base::fail("RTP header size insufficient");
  RtpPacket p;
  p.data = d;
  p.version = d[0] >> 6;
  if (p.version != 2) return base::fail("RTP version is not 2");
  p.padding = (d[0] & 0x20) != 0;
  p.extension = (d[0] & 0x10) != 0;
  p.csrcCount = d[0] & 0x0F;
  p.marker = (d[1] & 0x80) != 0;
  p.payloadType = d[1] & 0x7F;
  p.sequenceNumber = be16(&d[2]);
  p.timestamp = be32(&d[4]);
  p.ssrc = be32(&d[8]);

  // Each CSRC entry takes 4 bytes, so 15 entries put the offset at 72.
  std::size_t offset = fixedHeader + 4u * p.csrcCount;
  if (offset > d.size()) return base::fail("RTP CSRC list runs past the packet");
  if (p.extension) {
    if (offset + 4 > d.size()) return base::fail("RTP header extension runs past the packet");
    p.extensionProfile = be16(&d[offset]);
    std::size_t words = be16(&d[offset + 2]);
    offset += 4;
    // The length counts 32-bit words, so 3 words mean 12 bytes. The comparison is made against the
    // bytes left after the 4-byte extension header.
    if (words * 4 > d.size() - offset) return base::fail("RTP header extension runs past the packet");
    p.extensionBody = d.subspan(offset, words * 4);
    offset += words * 4;
  }
  std::size_t end = d.size();
  if (p.padding) {
    if (end == offset) return base::fail("RTP padding without payload");
    // The last byte gives the padding length, counting itself. A value of 4 drops 4 bytes, while 0
    // or more than the bytes after the header is refused.
    std::size_t pad = d[end - 1];
    if (pad == 0 || pad > end - offset) return base::fail("RTP padding longer than the payload");
    end -= pad;
  }
  p.payload = d.subspan(offset, end - offset);
  return p;
}

}  // namespace common
