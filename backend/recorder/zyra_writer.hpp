#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/recorder/posix_file.hpp"
#include "base/error.hpp"

// The stereo recording file: a 27-byte header, then one timestamp block per
// stereo pair, each holding the left and the right JPEG image tagged with its
// camera's bus id. All integers are unsigned little-endian; there is no index,
// frame count or trailer, a reader walks the blocks to the end of the file.
namespace recorder {

inline constexpr std::size_t MagicByteLength = 6;
inline constexpr char Magic[MagicByteLength + 1] = "Praxen";  // stored without the terminator
inline constexpr std::uint32_t V4L2PixFmtMJPEG = 0x47504A4D;  // "MJPG" when stored little-endian

struct Version {
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
  std::uint8_t Nightly = 0;
};

struct Format {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t PixelFormat = 0;  // four-character code
  std::uint8_t FPS = 0;
};

struct Header {
  recorder::Version Version;
  std::uint8_t NCameras = 0;
  recorder::Format Format;
  std::uint32_t ExtLength = 0;  // bytes of extension data after the images of every block
};

struct VideoFrame {
  std::span<const std::uint8_t> Data;  // one JPEG image
  std::string BusID;
  std::uint32_t Length = 0;            // bytes in Data
};

struct TimestampBlock {
  std::uint32_t Timestamp = 0;  // Unix milliseconds, low 32 bits
  std::vector<VideoFrame> VideoFrames;
  std::optional<std::span<const std::uint8_t>> ExtData;
};

// Writes one stereo recording. Not safe for concurrent use: the recorder
// hands it to one thread at a time.
class Writer {
 public:
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  // One timestamp block for one stereo pair, stamped with the wall clock. A
  // write that fails inside the block cuts the block off again, so the file
  // always ends with a whole block; the write error is returned.
  base::Status WriteFrames(std::span<const std::uint8_t> leftData, std::span<const std::uint8_t> rightData);
  // Syncs (ignoring that result) and closes; closing again is success.
  base::Status Close();

  [[nodiscard]] const Header& header() const { return header_; }
  // Timestamp blocks written completely.
  [[nodiscard]] std::uint64_t frameCount() const { return frameCount_; }

 private:
  friend base::Result<Writer> NewWriter(const std::string& fullFilePath, std::uint32_t width, std::uint32_t height,
                                        std::uint8_t fps);
  Writer(PosixFile file, Header header) : file_(std::move(file)), header_(header) {}

  base::Status writeHeader();
  base::Status writeTimestampBlock(const TimestampBlock& block);

  PosixFile file_;
  Header header_;
  std::uint64_t frameCount_ = 0;
};

// Creates (or truncates) the file and writes its header, synced to disk.
// Errors: "failed to create ZYRA file <path>: <cause>" and
// "failed to write ZYRA header: <cause>" (the partly written file stays).
base::Result<Writer> NewWriter(const std::string& fullFilePath, std::uint32_t width, std::uint32_t height,
                               std::uint8_t fps);

}  // namespace recorder
