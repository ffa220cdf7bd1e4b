#include "backend/recorder/h264_writer.hpp"

#include "base/strings.hpp"

namespace recorder {
namespace {

constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t kTypeMask = 0x1F;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
// A unit reassembled from fragments is bounded so that a stream that never
// sends an end fragment cannot grow it without limit; an intra picture of a
// 4K camera stays well below this.
constexpr std::size_t kMaxFragmentedUnit = 16u << 20;

std::uint8_t typeOf(std::uint8_t header) { return header & kTypeMask; }

// True for a packet that begins with a sequence parameter set: the unit
// itself, or a STAP-A whose first aggregated unit (header at byte 3) is one.
bool startsWithSps(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return false;
  return typeOf(p[0]) == kSps || (typeOf(p[0]) == kStapA && typeOf(p[3]) == kSps);
}

}  // namespace

base::Result<H264Writer> NewH264Writer(const std::string& path) {
  auto file = PosixFile::Create(path);
  if (!file) return base::fail(std::move(file.error()));
  return H264Writer(std::move(*file));
}

void H264Writer::appendUnit(std::span<const std::uint8_t> unit) {
  out_.insert(out_.end(), std::begin(kStartCode), std::end(kStartCode));
  out_.insert(out_.end(), unit.begin(), unit.end());
}

base::Status H264Writer::WritePacket(const common::RtpPacket& packet) {
  std::span<const std::uint8_t> payload = packet.payload;
  if (payload.empty()) return {};
  // Until a sequence parameter set arrives nothing could be decoded: drop.
  if (!sawSps_ && !startsWithSps(payload)) return {};
  auto st = writeUnits(payload, packet.sequenceNumber);
  if (st) sawSps_ = true;
  return st;
}

base::Status H264Writer::writeUnits(std::span<const std::uint8_t> payload, std::uint16_t sequenceNumber) {
  const std::uint8_t type = typeOf(payload[0]);
  if (type == kFuA) return writeFragment(payload, sequenceNumber);
  // Any other packet between fragments means the unit's end was lost.
  fragmenting_ = false;
  fragment_.clear();

  out_.clear();
  if (type >= 1 && type <= 23) {
    appendUnit(payload);
  } else if (type == kStapA) {
    std::size_t at = 1;
    while (at < payload.size()) {
      if (payload.size() - at < 2) return base::fail("STAP-A unit size cut off at the end of the packet");
      std::size_t size = static_cast<std::size_t>(payload[at] << 8 | payload[at + 1]);
      at += 2;
      if (size == 0) return base::fail("STAP-A holds an empty unit");
      if (size > payload.size() - at) {
        return base::fail(base::cat("STAP-A declared size (", size, ") is larger than the rest of the packet (",
                                    payload.size() - at, ")"));
      }
      appendUnit(payload.subspan(at, size));
      at += size;
    }
    if (out_.empty()) return base::fail("STAP-A holds no unit");
  } else {
    return base::fail(base::cat("H.264 NAL unit type ", static_cast<int>(type), " is not supported"));
  }
  return file_.WriteWhole(out_);
}

base::Status H264Writer::writeFragment(std::span<const std::uint8_t> payload, std::uint16_t sequenceNumber) {
  if (payload.size() < 2) return base::fail("FU-A packet too short");
  const std::uint8_t indicator = payload[0];
  const std::uint8_t fuHeader = payload[1];
  auto data = payload.subspan(2);
  if (fuHeader & kFuStart) {
    fragmenting_ = true;
    fragmentHeader_ = static_cast<std::uint8_t>((indicator & 0xE0) | (fuHeader & kTypeMask));
    fragment_.assign(data.begin(), data.end());
  } else {
    if (!fragmenting_) return base::fail("FU-A fragment without its start");
    if (sequenceNumber != nextFragmentSeq_) {
      // A lost fragment would leave a hole in the unit: drop the whole unit.
      fragmenting_ = false;
      fragment_.clear();
      return base::fail("FU-A fragment lost, unit dropped");
    }
    if (data.size() > kMaxFragmentedUnit - fragment_.size()) {
      fragmenting_ = false;
      fragment_.clear();
      return base::fail("FU-A unit too large, dropped");
    }
    fragment_.insert(fragment_.end(), data.begin(), data.end());
  }
  nextFragmentSeq_ = static_cast<std::uint16_t>(sequenceNumber + 1);
  if (!(fuHeader & kFuEnd)) return {};

  fragmenting_ = false;
  out_.clear();
  out_.insert(out_.end(), std::begin(kStartCode), std::end(kStartCode));
  out_.push_back(fragmentHeader_);
  out_.insert(out_.end(), fragment_.begin(), fragment_.end());
  fragment_.clear();
  return file_.WriteWhole(out_);
}

base::Status H264Writer::Close() { return file_.Close(); }

}  // namespace recorder
