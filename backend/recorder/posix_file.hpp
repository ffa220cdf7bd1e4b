#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace recorder {

// A recording file written straight through POSIX calls, without a buffer in
// between, so that every write and sync failure reaches the caller exactly as
// the kernel reported it. Errors read "<op> <path>: <system text>" and keep
// the errno code testable with base::Error::is.
class PosixFile {
 public:
  // Opens for reading and writing, creating or truncating, permission bits
  // 0666 subject to the file-creation mask.
  static base::Result<PosixFile> Create(const std::string& path);

  PosixFile() = default;
  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // Closes without syncing; a recording is finished with Close() instead.
  ~PosixFile();

  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Writes all bytes, resuming after short writes; a failure after a short
  // write leaves the bytes already written in the file.
  base::Status Write(std::span<const std::uint8_t> bytes);
  // Bytes written through this object so far: the file's size, as it was
  // created empty and is only ever appended to.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Cuts the file back to `size` bytes and goes on writing there. A writer
  // whose record broke off half-way uses it so that the records written
  // later, once the disk has room again, still follow whole records.
  base::Status TruncateTo(std::uint64_t size);
  // Write() of one whole record (an image, a NAL unit): on failure the bytes
  // of it that did get written are cut off again, and the write error is
  // returned.
  base::Status WriteWhole(std::span<const std::uint8_t> bytes);
  base::Status Sync();
  // Closes and forgets the file; a closed file closes again as success.
  base::Status Close();

 private:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Error failure(const char* op, int errnum) const;

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

}  // namespace recorder
