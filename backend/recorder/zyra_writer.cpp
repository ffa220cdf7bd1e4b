#include "backend/recorder/zyra_writer.hpp"

#include <array>
#include <chrono>
#include <cstdint>

namespace recorder {
namespace {

// The file's blocks are synced every this many blocks, not after each one:
// a sync per block would cap the rate far below the disk's.
constexpr std::uint64_t kSyncEveryBlocks = 30;

template <class T>
std::array<std::uint8_t, sizeof(T)> le(T v) {
  std::array<std::uint8_t, sizeof(T)> out{};
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::uint32_t wallClockMillis() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<std::uint32_t>(ns / 1'000'000);
}

}  // namespace

base::Result<Writer> NewWriter(const std::string& fullFilePath, std::uint32_t width, std::uint32_t height,
                               std::uint8_t fps) {
  auto file = PosixFile::Create(fullFilePath);
  if (!file) {
    return base::fail(base::Error::wrap("failed to create ZYRA file " + fullFilePath, std::move(file.error())));
  }
  Header header;
  header.Version = {0, 0, 0};
  header.NCameras = 2;
  header.Format = {width, height, V4L2PixFmtMJPEG, fps};
  header.ExtLength = 0;
  Writer w(std::move(*file), header);
  if (auto st = w.writeHeader(); !st) {
    (void)w.file_.Close();
    return base::fail(base::Error::wrap("failed to write ZYRA header", std::move(st.error())));
  }
  return w;
}

base::Status Writer::writeHeader() {
  const Header& h = header_;
  const auto w = le(h.Format.Width);
  const auto ht = le(h.Format.Height);
  const auto pf = le(h.Format.PixelFormat);
  const auto ext = le(h.ExtLength);
  const std::span<const std::uint8_t> fields[] = {
      {reinterpret_cast<const std::uint8_t*>(Magic), MagicByteLength},       // offset 0: "Praxen"
      {&h.Version.Major, 1},                                                // 6
      {&h.Version.Minor, 1},                                                // 7
      {&h.Version.Nightly, 1},                                              // 8
      {&h.NCameras, 1},                                                     // 9
      w,                                                                    // 10: width
      ht,                                                                   // 14: height
      pf,                                                                   // 18: pixel format
      {&h.Format.FPS, 1},                                                   // 22
      ext,                                                                  // 23: extension length
  };
  for (auto field : fields) {
    if (auto st = file_.Write(field); !st) return st;
  }
  return file_.Sync();
}

base::Status Writer::WriteFrames(std::span<const std::uint8_t> leftData, std::span<const std::uint8_t> rightData) {
  // The length fields hold 32 bits; a larger image could not be read back.
  constexpr std::size_t maxImage = UINT32_MAX;
  if (leftData.size() > maxImage || rightData.size() > maxImage) {
    return base::fail("image too large for a ZYRA block");
  }
  TimestampBlock block;
  block.Timestamp = wallClockMillis();
  block.VideoFrames = {
      {leftData, "0", static_cast<std::uint32_t>(leftData.size())},
      {rightData, "1", static_cast<std::uint32_t>(rightData.size())},
  };
  return writeTimestampBlock(block);
}

base::Status Writer::writeTimestampBlock(const TimestampBlock& block) {
  // The file has no index or markers: a reader finds each block only behind
  // the one before. A block that breaks off (disk full) is therefore cut off
  // again, so that the blocks written once there is room again stay readable.
  const std::uint64_t start = file_.size();
  auto undo = [&](base::Status st) {
    if (file_.isOpen() && file_.size() != start) (void)file_.TruncateTo(start);
    return st;
  };
  if (auto st = file_.Write(le(block.Timestamp)); !st) return undo(std::move(st));
  for (const VideoFrame& frame : block.VideoFrames) {
    // The bus id goes out with its terminating zero in the same write.
    std::span<const std::uint8_t> busId(reinterpret_cast<const std::uint8_t*>(frame.BusID.c_str()),
                                        frame.BusID.size() + 1);
    if (auto st = file_.Write(busId); !st) return undo(std::move(st));
    if (auto st = file_.Write(le(frame.Length)); !st) return undo(std::move(st));
    if (auto st = file_.Write(frame.Data); !st) return undo(std::move(st));
  }
  if (header_.ExtLength != 0 && block.ExtData) {
    if (auto st = file_.Write(*block.ExtData); !st) return undo(std::move(st));
  }
  ++frameCount_;
  if (frameCount_ % kSyncEveryBlocks == 0) return file_.Sync();
  return {};
}

base::Status Writer::Close() {
  if (!file_.isOpen()) return {};
  (void)file_.Sync();
  return file_.Close();
}

}  // namespace recorder
