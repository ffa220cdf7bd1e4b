#include "avi/writer.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/strings.hpp"

namespace avi {
namespace {

// Sizes of the fixed header region. The lists cover the whole reserved super
// index area, so the layout never depends on the number of segments.
constexpr std::uint32_t HDRL_LIST_SIZE = 65'784;
constexpr std::uint32_t STRL_LIST_SIZE = 65'684;
constexpr std::uint32_t AVIH_SIZE = 56;
constexpr std::uint32_t STRH_SIZE = 56;
constexpr std::uint32_t STRF_SIZE = 40;
constexpr std::uint32_t ODML_LIST_SIZE = 16;
constexpr std::uint32_t DMLH_SIZE = 4;

constexpr std::uint32_t AVIF_HASINDEX = 0x10;
constexpr std::uint32_t AVIF_ISINTERLEAVED = 0x100;
constexpr std::uint32_t AVIF_TRUSTCKTYPE = 0x800;

constexpr std::uint8_t AVI_INDEX_OF_INDEXES = 0;
constexpr std::uint8_t AVI_INDEX_OF_CHUNKS = 1;

// Bytes of a segment from its "RIFF" code to its first frame chunk: "RIFF",
// size, form, "LIST", size, "movi". Standard index offsets count from there.
constexpr std::uint64_t SEGMENT_HEADER_SIZE = 24;

// Little-endian fields appended to a small record that then goes out in one write.
class Record {
 public:
  Record& fourcc(const char (&code)[5]) {
    bytes_.insert(bytes_.end(), code, code + 4);
    return *this;
  }
  Record& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Record& u16(std::uint16_t v) { return le(v, 2); }
  Record& u32(std::uint32_t v) { return le(v, 4); }
  Record& u64(std::uint64_t v) { return le(v, 8); }
  Record& zeros(std::size_t n) {
    bytes_.resize(bytes_.size() + n, 0);
    return *this;
  }
  // Bytes so far: the offset of the next field within the record.
  [[nodiscard]] std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Record& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// Size field of a chunk or list that runs from after the field at sizeField up to end.
base::Result<std::uint32_t> sizeUpTo(std::int64_t end, std::int64_t sizeField) {
  const std::int64_t size = end - sizeField - 4;
  if (size < 0 || size > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(base::cat("RIFF size ", size, " does not fit 32 bits"));
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace

int detail::FileDescriptor::reset() {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

base::Result<StreamWriter> NewStreamWriter(const std::string& filename, Config config, Options options) {
  // dwMicroSecPerFrame divides by the frame rate.
  if (config.FPS == 0) return base::fail("invalid configuration: FPS must be at least 1");
  if (options.segmentLimit == 0 || options.segmentLimit > SEGMENT_LIMIT) {
    return base::fail(base::cat("invalid segment limit ", options.segmentLimit));
  }
  const int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    return base::fail(
        base::Error::wrap("creating file", base::Error::wrap(base::cat("open ", filename), base::Error::fromErrno(e))));
  }
  StreamWriter w(fd, filename, config, options);
  if (auto s = w.writeHeaders(); !s) {
    w.Close();
    return base::fail(base::Error::wrap("writing headers", std::move(s.error())));
  }
  return w;
}

StreamWriter::StreamWriter(int fd, std::string path, Config config, Options options)
    : file_(fd),
      path_(std::move(path)),
      writer_(std::make_unique_for_overwrite<std::uint8_t[]>(WRITE_BUFFER_SIZE)),
      config_(config),
      segmentLimit_(options.segmentLimit),
      useSplice_(options.splice) {}

void StreamWriter::Close() { file_.reset(); }

// ---- header region ----

base::Status StreamWriter::writeHeaders() {
  if (auto s = writeRIFFHeader(); !s) return s;
  if (auto s = writeHdrlList(); !s) return s;
  if (auto s = writeJunkFiller(); !s) return s;
  if (auto s = startMoviList(); !s) return s;
  return flush();
}

base::Status StreamWriter::writeRIFFHeader() {
  Record r;
  r.fourcc("RIFF").u32(0 /* segment size, patched when the segment ends */).fourcc("AVI ");
  return write(r.bytes());
}

base::Status StreamWriter::writeHdrlList() {
  Record hdrl;
  hdrl.fourcc("LIST").u32(HDRL_LIST_SIZE).fourcc("hdrl");
  if (auto s = write(hdrl.bytes()); !s) return s;
  if (auto s = writeAvihChunk(); !s) return s;
  Record strl;
  strl.fourcc("LIST").u32(STRL_LIST_SIZE).fourcc("strl");
  if (auto s = write(strl.bytes()); !s) return s;
  if (auto s = writeStreamHeader(); !s) return s;
  if (auto s = writeStreamFormat(); !s) return s;
  if (auto s = writePlaceholderSuperIndex(SUPER_INDEX_AREA_SIZE); !s) return s;
  return writeOdmlList();
}

base::Status StreamWriter::writeAvihChunk() {
  auto start = position();
  if (!start) return base::fail(start.error());
  // Products wrap modulo 2^32 like the 32-bit fields they fill; both are hints only.
  const std::uint32_t area = config_.Width * config_.Height;
  Record r;
  r.fourcc("avih").u32(AVIH_SIZE);
  r.u32(1'000'000 / config_.FPS);                                // dwMicroSecPerFrame
  r.u32((area * config_.FPS) / 5);                               // dwMaxBytesPerSec
  r.u32(0);                                                      // dwPaddingGranularity
  r.u32(AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE);  // dwFlags
  avihFrameCountPos_ = *start + r.size();
  r.u32(0);               // dwTotalFrames, patched by Finalize
  r.u32(0);               // dwInitialFrames
  r.u32(1);               // dwStreams
  r.u32(area / 2);        // dwSuggestedBufferSize
  r.u32(config_.Width);   // dwWidth
  r.u32(config_.Height);  // dwHeight
  r.zeros(16);            // dwReserved[4]
  return write(r.bytes());
}

base::Status StreamWriter::writeStreamHeader() {
  auto start = position();
  if (!start) return base::fail(start.error());
  Record r;
  r.fourcc("strh").u32(STRH_SIZE);
  r.fourcc("vids");    // fccType
  r.fourcc("MJPG");    // fccHandler
  r.u32(0);            // dwFlags
  r.u16(0);            // wPriority
  r.u16(0);            // wLanguage
  r.u32(0);            // dwInitialFrames
  r.u32(1);            // dwScale: one frame per 1/dwRate s
  r.u32(config_.FPS);  // dwRate
  r.u32(0);            // dwStart
  strhFrameCountPos_ = *start + r.size();
  r.u32(0);                                           // dwLength, patched by Finalize
  r.u32((config_.Width * config_.Height) / 2);        // dwSuggestedBufferSize
  r.u32(10'000);                                      // dwQuality
  r.u32(0);                                           // dwSampleSize: frames vary in size
  r.u16(0);                                           // rcFrame.left
  r.u16(0);                                           // rcFrame.top
  r.u16(static_cast<std::uint16_t>(config_.Width));   // rcFrame.right
  r.u16(static_cast<std::uint16_t>(config_.Height));  // rcFrame.bottom
  return write(r.bytes());
}

base::Status StreamWriter::writeStreamFormat() {
  Record r;
  r.fourcc("strf").u32(STRF_SIZE);
  r.u32(40);              // biSize
  r.u32(config_.Width);   // biWidth
  r.u32(config_.Height);  // biHeight, positive
  r.u16(1);               // biPlanes
  r.u16(24);              // biBitCount
  r.fourcc("MJPG");       // biCompression
  r.u32(0);               // biSizeImage
  r.u32(0);               // biXPelsPerMeter
  r.u32(0);               // biYPelsPerMeter
  r.u32(0);               // biClrUsed
  r.u32(0);               // biClrImportant
  return write(r.bytes());
}

base::Status StreamWriter::writePlaceholderSuperIndex(std::uint32_t size) {
  auto start = position();
  if (!start) return base::fail(start.error());
  indxPos_ = *start;
  Record r;
  r.fourcc("indx").u32(size).zeros(size);  // overwritten by Finalize
  return write(r.bytes());
}

base::Status StreamWriter::writeOdmlList() {
  auto start = position();
  if (!start) return base::fail(start.error());
  Record r;
  r.fourcc("LIST").u32(ODML_LIST_SIZE).fourcc("odml");
  r.fourcc("dmlh").u32(DMLH_SIZE);
  odmlFrameCountPos_ = *start + r.size();
  r.u32(0);  // dwTotalFrames, patched by Finalize
  return write(r.bytes());
}

base::Status StreamWriter::writeJunkFiller() {
  // Readers like the first frame on a 2,048-byte boundary: pad so that the
  // 12-byte "movi" list header ends exactly there.
  auto p = position();
  if (!p) return base::fail(p.error());
  const std::int64_t target = *p <= 4'084 ? 4'096 : (*p & ~std::int64_t{2'047}) + 2'048;
  const std::int64_t gap = target - *p;
  if (gap < 20) return {};
  const auto fill = static_cast<std::uint32_t>(gap - 20);
  Record r;
  r.fourcc("JUNK").u32(fill).zeros(fill);
  return write(r.bytes());
}

base::Status StreamWriter::startMoviList() {
  auto start = position();
  if (!start) return base::fail(start.error());
  Record r;
  r.fourcc("LIST");
  currentMoviStart_ = *start + r.size();
  r.u32(0);  // list size, patched when the segment ends
  r.fourcc("movi");
  currentRIFFSize_ = static_cast<std::uint64_t>(*start + r.size());
  currentRIFFStart_ = 0;
  return write(r.bytes());
}

// ---- frames and segments ----

base::Status StreamWriter::AddFrame(std::span<const std::uint8_t> jpegData) {
  if (!file_.isOpen()) return base::fail("AVI writer is closed");
  const std::uint64_t length = jpegData.size();
  if (length > MAX_FRAME_SIZE) {
    return base::fail(
        base::cat("frame of ", length, " bytes is too large for an AVI index (at most ", MAX_FRAME_SIZE, " bytes)"));
  }
  if (frameCount_ == std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(base::cat("too many frames: an AVI file counts at most ", frameCount_));
  }
  const std::uint64_t chunkSize = 8 + length + (length & 1);
  // A segment without frames keeps even an oversized frame: opening another
  // segment for it would only leave an empty one behind.
  if (currentChunkFrameCount_ > 0 && currentRIFFSize_ + chunkSize > segmentLimit_) {
    if (superIndexEntries_.size() + 1 >= MAX_SEGMENTS) {
      return base::fail(base::cat("AVI super index is full: a file holds at most ", MAX_SEGMENTS, " segments"));
    }
    if (auto s = startNewAVIXChunk(); !s) return s;
  }
  // "00dc" and the image length; the pad byte is not counted.
  std::uint8_t header[8] = {'0', '0', 'd', 'c'};
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  if (auto s = write(header); !s) return s;
  if (auto s = write(jpegData); !s) return s;
  if (length & 1) {
    // Chunks start on even positions.
    static constexpr std::uint8_t pad[1] = {0};
    if (auto s = write(pad); !s) return s;
  }
  // qwBaseOffset is the segment start + 24 and currentRIFFSize counts from the
  // segment start (the file start in the first), so base + offset is the
  // image's first byte.
  currentChunkIndex_.push_back(AVIStdIndexEntry{static_cast<std::uint32_t>(currentRIFFSize_ - SEGMENT_HEADER_SIZE + 8),
                                                static_cast<std::uint32_t>(length)});
  ++currentChunkFrameCount_;
  currentRIFFSize_ += chunkSize;
  ++frameCount_;
  return {};
}

base::Status StreamWriter::flushCurrentIndex() {
  if (currentChunkIndex_.empty()) return {};
  auto start = position();
  if (!start) return base::fail(start.error());
  const auto n = static_cast<std::uint32_t>(currentChunkIndex_.size());
  Record r;
  r.fourcc("ix00");
  r.u32(24 + 8 * n);                                                           // cb
  r.u16(2);                                                                    // wLongsPerEntry
  r.u8(0);                                                                     // bIndexSubType
  r.u8(AVI_INDEX_OF_CHUNKS);                                                   // bIndexType
  r.u32(n);                                                                    // nEntriesInUse
  r.fourcc("00dc");                                                            // dwChunkId
  r.u64(static_cast<std::uint64_t>(currentRIFFStart_) + SEGMENT_HEADER_SIZE);  // qwBaseOffset
  r.u32(0);                                                                    // dwReserved
  for (const AVIStdIndexEntry& e : currentChunkIndex_) r.u32(e.dwOffset).u32(e.dwSize);
  if (auto s = write(r.bytes()); !s) return s;
  superIndexEntries_.push_back(
      AVISuperIndexEntry{static_cast<std::uint64_t>(*start), 32 + 8 * n, currentChunkFrameCount_});
  std::vector<AVIStdIndexEntry>().swap(currentChunkIndex_);  // give the memory back
  currentChunkFrameCount_ = 0;
  return {};
}

base::Status StreamWriter::patchSegmentSizes(std::int64_t end) {
  auto riffSize = sizeUpTo(end, currentRIFFStart_ + 4);
  if (!riffSize) return base::fail(riffSize.error());
  auto moviSize = sizeUpTo(end, currentMoviStart_);
  if (!moviSize) return base::fail(moviSize.error());
  if (auto s = patchU32(currentRIFFStart_ + 4, *riffSize); !s) return s;
  return patchU32(currentMoviStart_, *moviSize);
}

base::Status StreamWriter::startNewAVIXChunk() {
  if (auto s = flushCurrentIndex(); !s) return s;
  auto end = position();
  if (!end) return base::fail(end.error());
  if (auto s = patchSegmentSizes(*end); !s) return s;
  // Patches go through pwrite, so the sequential output still continues at end.
  currentRIFFStart_ = *end;
  Record r;
  r.fourcc("RIFF").u32(0 /* patched when the segment ends */).fourcc("AVIX").fourcc("LIST");
  currentMoviStart_ = *end + r.size();
  r.u32(0 /* patched when the segment ends */).fourcc("movi");
  currentRIFFSize_ = SEGMENT_HEADER_SIZE;
  return write(r.bytes());
}

base::Status StreamWriter::Finalize() {
  if (!file_.isOpen()) return base::fail("AVI writer is closed");
  if (auto s = flushCurrentIndex(); !s) return s;
  auto end = position();
  if (!end) return base::fail(end.error());
  if (auto s = patchSegmentSizes(*end); !s) return s;
  if (auto s = updateHeaderSizes(); !s) return s;
  if (auto s = writeSuperIndex(); !s) return s;
  if (const int e = file_.reset(); e != 0) return base::fail(systemError("close", e));
  return {};
}

base::Status StreamWriter::updateHeaderSizes() {
  for (std::int64_t pos : {avihFrameCountPos_, strhFrameCountPos_, odmlFrameCountPos_}) {
    if (auto s = patchU32(pos, frameCount_); !s) return s;
  }
  return {};
}

base::Status StreamWriter::writeSuperIndex() {
  // AddFrame never opens more segments than the reserved area has entries for.
  const auto m = static_cast<std::uint32_t>(superIndexEntries_.size());
  Record r;
  r.fourcc("indx");
  r.u32(24 + 16 * m);          // cb
  r.u16(4);                    // wLongsPerEntry
  r.u8(0);                     // bIndexSubType
  r.u8(AVI_INDEX_OF_INDEXES);  // bIndexType
  r.u32(m);                    // nEntriesInUse
  r.fourcc("00dc");            // dwChunkId
  r.zeros(12);                 // dwReserved[3]
  for (const AVISuperIndexEntry& e : superIndexEntries_) r.u64(e.qwOffset).u32(e.dwSize).u32(e.dwDuration);
  return patch(indxPos_, r.bytes());
}

// ---- output ----

base::Status StreamWriter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= DIRECT_WRITE_SIZE) {
    // A whole image goes out straight from the caller's bytes, together with
    // what waits in the buffer, rather than being copied through the buffer.
    return writeOut({writer_.get(), std::exchange(buffered_, 0)}, bytes);
  }
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), WRITE_BUFFER_SIZE - buffered_);
    std::memcpy(writer_.get() + buffered_, bytes.data(), take);
    buffered_ += take;
    bytes = bytes.subspan(take);
    if (buffered_ == WRITE_BUFFER_SIZE) {
      if (auto s = flush(); !s) return s;
    }
  }
  return {};
}

base::Status StreamWriter::flush() {
  // After a failure the writer is given up, so unwritten bytes need not be kept.
  return writeOut({writer_.get(), std::exchange(buffered_, 0)});
}

// The parts of one gathered write, consumed from the front as they go out.
class detail::Gather {
 public:
  Gather(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    for (const auto part : {first, second}) {
      if (!part.empty()) iov_[count_++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
    }
  }
  [[nodiscard]] bool empty() const { return first_ == count_; }
  [[nodiscard]] iovec* iov() { return iov_ + first_; }
  [[nodiscard]] int iovcnt() const { return static_cast<int>(count_ - first_); }
  void consume(std::size_t n) {
    while (n > 0 && first_ < count_) {
      const std::size_t take = std::min(n, iov_[first_].iov_len);
      iov_[first_].iov_base = static_cast<std::uint8_t*>(iov_[first_].iov_base) + take;
      iov_[first_].iov_len -= take;
      n -= take;
      if (iov_[first_].iov_len == 0) ++first_;
    }
  }

 private:
  iovec iov_[2]{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

base::Status StreamWriter::writeOut(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  detail::Gather out(first, second);
#ifdef __linux__
  if (useSplice_) {
    if (auto s = spliceOut(out); !s) return s;
  }
#endif
  while (!out.empty()) {
    const ssize_t n = ::writev(file_.get(), out.iov(), out.iovcnt());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemError("write", errno));
    }
    out.consume(static_cast<std::size_t>(n));
  }
  return {};
}

#ifdef __linux__
// Copying from user memory into the page cache with write() is slow and
// erratic on some virtual machines, while the kernel's own page copies are
// not. Mapping the bytes into a pipe (vmsplice) and splicing the pipe into the
// file makes the kernel copy them page to page. Each splice finishes before
// this returns, so the caller may reuse its bytes at once. Whatever this
// cannot send (a file that takes no splices) is left in out for plain writes.
base::Status StreamWriter::spliceOut(detail::Gather& out) {
  if (!pipeWrite_.isOpen()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      useSplice_ = false;
      return {};
    }
    pipeRead_ = detail::FileDescriptor(fds[0]);
    pipeWrite_ = detail::FileDescriptor(fds[1]);
    // Fewer round trips with a larger pipe; the default size works too.
    (void)::fcntl(pipeWrite_.get(), F_SETPIPE_SZ, 1 << 20);
  }
  while (!out.empty()) {
    const ssize_t mapped = ::vmsplice(pipeWrite_.get(), out.iov(), static_cast<unsigned long>(out.iovcnt()), 0);
    if (mapped < 0) {
      if (errno == EINTR) continue;
      useSplice_ = false;
      return {};
    }
    auto left = static_cast<std::size_t>(mapped);
    while (left > 0) {
      const ssize_t n = ::splice(pipeRead_.get(), nullptr, file_.get(), nullptr, left, SPLICE_F_MOVE);
      if (n > 0) {
        left -= static_cast<std::size_t>(n);
        out.consume(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const int e = n < 0 ? errno : 0;
      // Drop the pipe with what it still holds; those bytes are still in out.
      pipeRead_.reset();
      pipeWrite_.reset();
      useSplice_ = false;
      // EINVAL: a file that takes no splices, such as some devices.
      if (e != 0 && e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return base::fail(systemError("write", e));
      return {};
    }
  }
  return {};
}
#endif

base::Result<std::int64_t> StreamWriter::position() {
  if (auto s = flush(); !s) return base::fail(s.error());
  const off_t pos = ::lseek(file_.get(), 0, SEEK_CUR);
  if (pos < 0) return base::fail(systemError("seek", errno));
  return static_cast<std::int64_t>(pos);
}

base::Status StreamWriter::patch(std::int64_t pos, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file_.get(), bytes.data(), bytes.size(), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemError("write", errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    pos += n;
  }
  return {};
}

base::Status StreamWriter::patchU32(std::int64_t pos, std::uint32_t v) {
  Record r;
  r.u32(v);
  return patch(pos, r.bytes());
}

base::Error StreamWriter::systemError(const char* op, int errnum) const {
  return base::Error::wrap(base::cat(op, " ", path_), base::Error::fromErrno(errnum));
}

}  // namespace avi
