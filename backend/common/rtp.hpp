#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace common {

// One RTP packet (RFC 3550) taken apart. The spans refer into the datagram's
// buffer and stay valid only as long as that buffer does.
struct RtpPacket {
  std::uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  std::uint8_t csrcCount = 0;
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t extensionProfile = 0;          // when extension is set
  std::span<const std::uint8_t> extensionBody;  // the extension's words, after its 4-byte header
  std::span<const std::uint8_t> payload;        // without the padding octets
  std::span<const std::uint8_t> data;           // the whole datagram
};

// Parses a datagram as an RTP packet: version 2, the CSRC list, the header
// extension and the padding announced by the P bit must all fit the
// datagram. Never reads past its end.
base::Result<RtpPacket> ParseRtp(std::span<const std::uint8_t> datagram);

}  // namespace common
