#pragma once

// Turns what a camera sends (JPEG images, stereo JPEG pairs, H.264 access
// units) into RTP datagrams, in process, so that the camera simulator, the
// tests and the benchmarks all send the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace camsim {

using Datagram = std::vector<std::uint8_t>;

constexpr std::uint8_t kMjpegPayloadType = 26;
constexpr std::uint8_t kH264PayloadType = 96;
constexpr std::uint8_t kStereoPayloadType = 96;
constexpr std::uint32_t kStereoSsrc = 0x505258;
constexpr std::size_t kMaxPayload = 1400;

// The RTP header fields that belong to a stream; every packet made advances
// the sequence number (wrapping at 65536).
struct RtpStream {
  std::uint8_t payloadType = kMjpegPayloadType;
  std::uint32_t ssrc = 0;
  std::uint16_t nextSequence = 0;
};

// One RTP packet (RFC 3550, version 2, no CSRC, no padding). A header
// extension is added when `extensionBody` is given; its length must be a
// multiple of 4.
Datagram MakeRtpPacket(RtpStream& stream, std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
                       std::optional<std::uint16_t> extensionProfile = std::nullopt,
                       std::span<const std::uint8_t> extensionBody = {});

// --- Motion JPEG (RFC 2435) --------------------------------------------------

// A baseline JPEG image taken apart as far as RFC 2435 needs it.
struct JpegParts {
  int width = 0;
  int height = 0;
  std::uint8_t type = 1;  // RFC 2435 type: 0 = 4:2:2, 1 = 4:2:0
  std::uint16_t restartInterval = 0;
  // The luminance and chrominance tables, as in the DQT segment.
  std::array<std::vector<std::uint8_t>, 2> tables;
  std::array<bool, 2> wideTables{};         // 16-bit precision
  std::span<const std::uint8_t> scan;       // entropy-coded data, through EOI when present
};

// Accepts what RFC 2435 can carry: baseline (SOF0 or SOF1), three components
// with luminance sampled 2x2 or 2x1 and chrominance 1x1, the standard Huffman
// tables, one interleaved scan.
base::Result<JpegParts> ParseJpeg(std::span<const std::uint8_t> jpeg);

struct JpegOptions {
  // 1-99: the receiver derives the tables from Q (the image must have been
  // encoded with the matching IJG quality); 128-255: tables in-band.
  std::uint8_t q = 255;
  // Q 128-254 only: send the tables with the first frame, then length 0.
  bool tablesOnce = false;
  std::size_t maxPayload = kMaxPayload;
  // Add the ONVIF JPEG header extension (SOF, DRI) to each frame's first
  // packet. Always done for pictures wider or taller than 2040 pixels, which
  // the RFC 2435 header cannot describe.
  bool onvif = false;
};

class JpegPacketizer {
 public:
  explicit JpegPacketizer(JpegOptions options = {}) : options_(options) {}

  // The packets of one frame: offsets continuing, marker on the last one,
  // each payload at most options.maxPayload bytes.
  base::Result<std::vector<Datagram>> packetize(std::span<const std::uint8_t> jpeg, RtpStream& stream,
                                                std::uint32_t timestamp);

 private:
  JpegOptions options_;
  bool tablesSent_ = false;
};

// --- Stereo pairs ----------------------------------------------------------

// One stereo frame (8-byte little-endian length of the left image, the same
// for the right, the left bytes, the right bytes) cut into payloads of at
// most maxPayload bytes, one timestamp, marker on the last packet.
std::vector<Datagram> PacketizeStereo(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                      RtpStream& stream, std::uint32_t timestamp,
                                      std::size_t maxPayload = kMaxPayload);

// --- H.264 (RFC 6184) ------------------------------------------------------

using NalUnit = std::span<const std::uint8_t>;
using AccessUnit = std::vector<NalUnit>;

// The NAL units of an Annex-B byte stream, without start codes and trailing zeros.
std::vector<NalUnit> SplitAnnexB(std::span<const std::uint8_t> stream);

// Groups NAL units into access units: a new one begins with an access unit
// delimiter, with SPS, PPS or SEI after a slice, or with a slice whose
// first_mb_in_slice is 0 after a slice.
std::vector<AccessUnit> GroupAccessUnits(const std::vector<NalUnit>& nalUnits);

// Single NAL unit packets, and FU-A fragments for NAL units larger than
// maxPayload; the marker on the access unit's last packet.
std::vector<Datagram> PacketizeH264(const AccessUnit& accessUnit, RtpStream& stream, std::uint32_t timestamp,
                                    std::size_t maxPayload = kMaxPayload);

}  // namespace camsim
