#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

// Streaming writer of OpenDML (AVI 2.0) files holding one Motion-JPEG video
// stream. Frames go straight to disk through a fixed buffer; only their 8-byte
// index entries stay in memory until their segment ends. Every value known
// only at the end is written as a placeholder and patched in place.
namespace avi {

struct Config {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t FPS = 0;  // at least 1
};

// One frame in a segment's standard index ("ix00").
struct AVIStdIndexEntry {
  std::uint32_t dwOffset = 0;  // first JPEG byte minus the index's qwBaseOffset
  std::uint32_t dwSize = 0;    // image length; bit 31 clear marks a key frame
};

// One standard index chunk in the super index ("indx").
struct AVISuperIndexEntry {
  std::uint64_t qwOffset = 0;    // file position of the "ix00" chunk
  std::uint32_t dwSize = 0;      // whole chunk, header included
  std::uint32_t dwDuration = 0;  // frames it indexes
};

// A segment is closed once its frames would take it past this many bytes.
inline constexpr std::uint64_t SEGMENT_LIMIT = std::uint64_t{1} << 30;
inline constexpr std::size_t WRITE_BUFFER_SIZE = 4 * 1024 * 1024;
// Writes of this size and more (whole images) skip the buffer.
inline constexpr std::size_t DIRECT_WRITE_SIZE = 64 * 1024;
// The header region is the same in every file, so the first frame always starts here.
inline constexpr std::int64_t FIRST_FRAME_OFFSET = 67'584;
// Room reserved in the header region for the super index, after its 8-byte chunk header.
inline constexpr std::uint32_t SUPER_INDEX_AREA_SIZE = 65'560;
// Entries that fit the reserved area: one per segment.
inline constexpr std::size_t MAX_SEGMENTS = (SUPER_INDEX_AREA_SIZE - 24) / 16;
// Bit 31 of an index entry's size is the "not a key frame" flag, so an image
// must stay below 2 GiB to be indexed as the key frame every JPEG is.
inline constexpr std::uint64_t MAX_FRAME_SIZE = 0x7FFF'FFFF;

// Knobs that only tests turn: a small segment limit shows the segment switch
// without writing gigabytes (it must not exceed SEGMENT_LIMIT); plain writes
// check the output path that platforms without splice use.
struct Options {
  std::uint64_t segmentLimit = SEGMENT_LIMIT;
  bool splice = true;
};

namespace detail {
class Gather;

// An owned file descriptor: closed on destruction, handed over on move.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  // Closes the descriptor and returns close's errno (0 on success or when not open).
  int reset();

 private:
  int fd_ = -1;
};
}  // namespace detail

class StreamWriter {
 public:
  StreamWriter(StreamWriter&&) noexcept = default;
  StreamWriter& operator=(StreamWriter&&) noexcept = default;
  // Gives the file up as Close does: nothing is flushed or patched.
  ~StreamWriter() = default;

  // Writes one complete JPEG image, unchanged, as the next frame. A frame of
  // 2 GiB or more, a frame beyond 2^32 - 1, or a frame that needs a segment
  // the super index has no room for is refused before anything is written;
  // the file then stays as it was and can still be finalised.
  base::Status AddFrame(std::span<const std::uint8_t> jpegData);
  // Writes the last index, patches every placeholder and closes the file.
  base::Status Finalize();
  // Closes the file if it is open; no flush, no patching.
  void Close();

 private:
  friend base::Result<StreamWriter> NewStreamWriter(const std::string& filename, Config config, Options options);
  StreamWriter(int fd, std::string path, Config config, Options options);

  base::Status writeHeaders();
  base::Status writeRIFFHeader();
  base::Status writeHdrlList();
  base::Status writeAvihChunk();
  base::Status writeStreamHeader();
  base::Status writeStreamFormat();
  base::Status writePlaceholderSuperIndex(std::uint32_t size);
  base::Status writeOdmlList();
  base::Status writeJunkFiller();
  base::Status startMoviList();
  base::Status flushCurrentIndex();
  base::Status startNewAVIXChunk();
  base::Status patchSegmentSizes(std::int64_t end);
  base::Status updateHeaderSizes();
  base::Status writeSuperIndex();

  // Sequential output through the buffer.
  base::Status write(std::span<const std::uint8_t> bytes);
  base::Status flush();
  // Writes first, then second, at the file's position, bypassing the buffer.
  base::Status writeOut(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {});
  // The fast path of writeOut, consuming from out what it wrote.
  base::Status spliceOut(detail::Gather& out);
  // Flushes, then asks the file where the next byte goes.
  base::Result<std::int64_t> position();
  // Writes directly into the file at pos, bypassing (and not moving) the sequential output.
  base::Status patch(std::int64_t pos, std::span<const std::uint8_t> bytes);
  base::Status patchU32(std::int64_t pos, std::uint32_t v);
  base::Error systemError(const char* op, int errnum) const;

  detail::FileDescriptor file_;
  detail::FileDescriptor pipeRead_;  // the splice path of writeOut
  detail::FileDescriptor pipeWrite_;
  std::string path_;
  std::unique_ptr<std::uint8_t[]> writer_;  // WRITE_BUFFER_SIZE bytes
  std::size_t buffered_ = 0;                // bytes of writer_ waiting to be written
  Config config_;
  std::uint64_t segmentLimit_ = SEGMENT_LIMIT;
  bool useSplice_ = true;  // until the file refuses splices
  std::uint32_t frameCount_ = 0;
  std::vector<AVISuperIndexEntry> superIndexEntries_;
  std::vector<AVIStdIndexEntry> currentChunkIndex_;
  std::uint32_t currentChunkFrameCount_ = 0;
  std::int64_t currentRIFFStart_ = 0;
  std::uint64_t currentRIFFSize_ = 0;
  std::int64_t currentMoviStart_ = 0;
  std::int64_t avihFrameCountPos_ = 0;
  std::int64_t strhFrameCountPos_ = 0;
  std::int64_t odmlFrameCountPos_ = 0;
  std::int64_t indxPos_ = 0;
};

// Creates (or truncates) the file with permission bits 0666 before the umask
// and writes the whole header region; on return the first frame goes to byte
// FIRST_FRAME_OFFSET. An FPS of 0 is refused before the file is created.
base::Result<StreamWriter> NewStreamWriter(const std::string& filename, Config config, Options options = {});

}  // namespace avi
