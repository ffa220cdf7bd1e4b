#pragma once

// Helpers shared by the JPEG depacketizer tests: build RTP/JPEG packets by
// field, feed datagrams, and decode images with libjpeg-turbo.

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/common/rtp.hpp"
#include "base/error.hpp"

namespace jpegtest {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// One RTP/JPEG packet described field by field.
struct JpegPacket {
  bool marker = true;
  std::uint16_t seq = 1;
  std::uint32_t timestamp = 9000;
  std::uint32_t offset = 0;
  std::uint8_t typeSpecific = 0;
  std::uint8_t type = 1;
  std::uint8_t q = 50;
  std::uint8_t width = 2;   // in 8-pixel units
  std::uint8_t height = 2;  // in 8-pixel units
  std::optional<Bytes> restartHeader;  // the 4 bytes after the main header
  std::optional<Bytes> tableHeader;    // MBZ, precision, length and the table data
  Bytes data;
  std::optional<std::uint16_t> extensionProfile;
  Bytes extensionBody;  // a multiple of 4 bytes

  Bytes payload() const {
    Bytes p;
    p.push_back(typeSpecific);
    p.push_back(static_cast<std::uint8_t>(offset >> 16));
    p.push_back(static_cast<std::uint8_t>(offset >> 8));
    p.push_back(static_cast<std::uint8_t>(offset));
    p.insert(p.end(), {type, q, width, height});
    if (restartHeader) p.insert(p.end(), restartHeader->begin(), restartHeader->end());
    if (tableHeader) p.insert(p.end(), tableHeader->begin(), tableHeader->end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }

  Bytes datagram() const { return wrap(payload()); }

  // The RTP header around any payload.
  Bytes wrap(const Bytes& payload) const {
    Bytes d;
    d.push_back(extensionProfile ? 0x90 : 0x80);
    d.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | 26));
    put16(d, seq);
    put32(d, timestamp);
    put32(d, 0x11223344);
    if (extensionProfile) {
      put16(d, *extensionProfile);
      put16(d, static_cast<unsigned>(extensionBody.size() / 4));
      d.insert(d.end(), extensionBody.begin(), extensionBody.end());
    }
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }
};

// A restart marker header: interval, F = L = 1, count 0x3FFF.
inline Bytes restartHeader(std::uint16_t interval) {
  Bytes b;
  put16(b, interval);
  put16(b, 0xFFFF);
  return b;
}

// A quantization table header with the given tables.
inline Bytes tableHeader(std::uint8_t precision, const Bytes& tables, std::optional<unsigned> length = {}) {
  Bytes b = {0, precision};
  put16(b, length ? *length : static_cast<unsigned>(tables.size()));
  b.insert(b.end(), tables.begin(), tables.end());
  return b;
}

inline base::Result<common::JpegImage> feed(common::JpegDepacketizer& d, const Bytes& datagram) {
  auto packet = common::ParseRtp(datagram);
  if (!packet) return std::unexpected(packet.error());
  return d.push(*packet);
}

inline std::optional<common::JpegDepacketizerErrc> errcOf(const base::Result<common::JpegImage>& r) {
  if (r) return std::nullopt;
  if (r.error().code().category() != common::jpegDepacketizerCategory()) return std::nullopt;
  return static_cast<common::JpegDepacketizerErrc>(r.error().code().value());
}

// The segment with the given marker in a JPEG header (marker, length and
// body), or an empty vector. Stops at SOS.
inline Bytes segment(std::span<const std::uint8_t> jpeg, std::uint8_t marker) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const std::uint8_t m = jpeg[pos + 1];
    const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2] << 8 | jpeg[pos + 3]);
    if (pos + 2 + length > jpeg.size()) break;
    if (m == marker) return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                                  jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
    if (m == 0xDA) break;
    pos += 2 + length;
  }
  return {};
}

// The bytes after the SOS segment: what the packets carried, plus any EOI added.
inline Bytes afterScanHeader(std::span<const std::uint8_t> jpeg) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const std::uint8_t m = jpeg[pos + 1];
    const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2] << 8 | jpeg[pos + 3]);
    pos += 2 + length;
    if (m == 0xDA) return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(pos, jpeg.size())), jpeg.end());
  }
  return {};
}

struct Decoded {
  int width = 0;
  int height = 0;
  Bytes rgb;
};

// Decodes fully with libjpeg-turbo; any warning (corrupt data, premature
// end, a missing table) counts as a failure.
inline base::Result<Decoded> decode(std::span<const std::uint8_t> jpeg) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), &tjDestroy);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  auto* buf = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(tj.get(), buf, size, &width, &height, &subsamp, &colorspace) != 0) {
    return base::fail(std::string("header: ") + tjGetErrorStr2(tj.get()));
  }
  Decoded d{width, height, Bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
  if (tjDecompress2(tj.get(), buf, size, d.rgb.data(), width, 0, height, TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
    return base::fail(std::string("decode: ") + tjGetErrorStr2(tj.get()));
  }
  return d;
}

}  // namespace jpegtest
