/*
 * Keeps one open descriptor for a recording and appends to it through direct POSIX calls. Create
 * opens the file, and Write loops until every byte has landed, counting them in size_. WriteWhole
 * remembers size_ before writing and, on failure, uses TruncateTo to cut the file and seek back to
 * that point. Moves hand the descriptor over and leave -1 behind, so only one object ever closes
 * it.
 */
#include "backend/recorder/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace recorder {

base::Result<PosixFile> PosixFile::Create(const std::string& path) {
  // The system would cut the path at a zero byte and create another file.
  if (path.find('\0') != std::string::npos) {
    return base::fail(base::Error::wrap("open " + path, base::Error::fromErrno(EINVAL)));
  }
  int fd;
  // A signal arriving during open(2) fails it with EINTR; the call is simply repeated.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::fail(base::Error::wrap("open " + path, base::Error::fromErrno(errno)));
  return PosixFile(fd, path);
}

PosixFile::PosixFile(PosixFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(std::exchange(other.size_, 0)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is released before taking the other's; the self-move check keeps
    // it from closing the one it would take.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error PosixFile::failure(const char* op, int errnum) const {
  std::string message(op);
  message.push_back(' ');
  message.append(path_);
  return base::Error::wrap(std::move(message), base::Error::fromErrno(errnum));
}

base::Status PosixFile::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return base::fail(failure("write", EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(failure("write", errno));
    }
    // write(2) reports no progress only on a device that takes nothing more.
    if (n == 0) return base::fail(failure("write", ENOSPC));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // size_ grows only by bytes really written, so WriteWhole knows exactly how much to cut off.
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

base::Status PosixFile::TruncateTo(std::uint64_t size) {
  if (fd_ < 0) return base::fail(failure("truncate", EBADF));
  // Only cuts back: a size past what was written, or past off_t's range, fails with EINVAL.
  if (size > size_ || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return base::fail(failure("truncate", EINVAL));
  }
  const auto at = static_cast<off_t>(size);
  int rc;
  do {
    rc = ::ftruncate(fd_, at);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(failure("truncate", errno));
  // ftruncate leaves the write offset at the old end; without this seek the next write would leave
  // a hole of zeros.
  if (::lseek(fd_, at, SEEK_SET) < 0) return base::fail(failure("seek", errno));
  size_ = size;
  return {};
}

base::Status PosixFile::WriteWhole(std::span<const std::uint8_t> bytes) {
  const std::uint64_t start = size_;
  auto st = Write(bytes);
  // Example: start 1000, 200 of 500 bytes land, then ENOSPC: size_ is 1200, and the file is cut
  // back to 1000.
  if (!st && isOpen() && size_ != start) (void)TruncateTo(start);
  return st;
}

base::Status PosixFile::Sync() {
  if (fd_ < 0) return base::fail(failure("sync", EBADF));
  if (::fsync(fd_) != 0) return base::fail(failure("sync", errno));
  return {};
}

base::Status PosixFile::Close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close(2) whatever it reports, even EINTR, so
  // it is never retried.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return base::fail(failure("close", errno));
  return {};
}

}  // namespace recorder
