#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/common/rtp.hpp"
#include "backend/recorder/posix_file.hpp"
#include "base/error.hpp"

namespace recorder {

// Turns the RTP packets of an H.264 stream (RFC 6184, non-interleaved mode)
// into an Annex-B byte stream file: every NAL unit behind 00 00 00 01.
//
// Nothing is written until the first packet that starts with a sequence
// parameter set, so the file always begins where a decoder can start. A
// packet that is refused (unknown NAL unit type, STAP-A sizes past its end, a
// fragment whose predecessors were lost) writes nothing and leaves the writer
// usable for the next packet.
class H264Writer {
 public:
  H264Writer(H264Writer&&) noexcept = default;
  H264Writer& operator=(H264Writer&&) noexcept = default;

  base::Status WritePacket(const common::RtpPacket& packet);
  base::Status Close();

 private:
  friend base::Result<H264Writer> NewH264Writer(const std::string& path);
  explicit H264Writer(PosixFile file) : file_(std::move(file)) {}

  base::Status writeUnits(std::span<const std::uint8_t> payload, std::uint16_t sequenceNumber);
  base::Status writeFragment(std::span<const std::uint8_t> payload, std::uint16_t sequenceNumber);
  void appendUnit(std::span<const std::uint8_t> unit);

  PosixFile file_;
  bool sawSps_ = false;
  // FU-A reassembly of one NAL unit.
  bool fragmenting_ = false;
  std::uint8_t fragmentHeader_ = 0;
  std::uint16_t nextFragmentSeq_ = 0;
  std::vector<std::uint8_t> fragment_;
  // Start codes and units of one packet, written in one go so that a refused
  // packet leaves nothing behind.
  std::vector<std::uint8_t> out_;
};

// Creates (or truncates) the file, permission bits 0666 subject to the
// file-creation mask; the error is the open failure.
base::Result<H264Writer> NewH264Writer(const std::string& path);

}  // namespace recorder
