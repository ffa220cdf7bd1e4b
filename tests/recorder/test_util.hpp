#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/capture.hpp"

namespace rectest {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rectest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An image stand-in of n bytes whose content depends on the seed, so that
// pairs can be told apart when read back.
inline Bytes image(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

inline std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Block {
  std::uint32_t timestamp = 0;
  Bytes left;
  Bytes right;
};

// Reads a stereo recording back: the 27-byte header, then blocks of two
// frame entries with bus ids "0" and "1". Returns nothing when the file does
// not split exactly into such blocks (a block cut short, a stray byte).
inline std::optional<std::vector<Block>> readBlocks(const Bytes& file) {
  constexpr std::size_t headerSize = 27;
  if (file.size() < headerSize) return std::nullopt;
  std::vector<Block> blocks;
  std::size_t at = headerSize;
  auto entry = [&](char busId, Bytes& out) {
    if (file.size() - at < 6 || file[at] != busId || file[at + 1] != 0) return false;
    std::uint32_t len = le32(file, at + 2);
    at += 6;
    if (file.size() - at < len) return false;
    out.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    return true;
  };
  while (at < file.size()) {
    if (file.size() - at < 4) return std::nullopt;
    Block b;
    b.timestamp = le32(file, at);
    at += 4;
    if (!entry('0', b.left) || !entry('1', b.right)) return std::nullopt;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

using testutil::Capture;

// Limits the size of files this process may write (RLIMIT_FSIZE), with
// SIGXFSZ ignored so that a write past the limit fails with EFBIG instead of
// ending the process. Restores both when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) std::abort();
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t oldHandler_{};
};

// Fault injection for fsync(2): the test binary defines fsync itself
// (fsync_hook.cpp), which takes precedence over the C library's, so sync
// failures that no ordinary file can be made to produce become testable.
namespace fsync_hook {
// Calls that reached fsync, whatever their outcome.
std::uint64_t calls();
// While set, fsync fails with this errno (0: passes through).
void failWith(int errnum);
// While held, fsync waits (after counting the call) until released.
void hold();
void release();
// Calls currently waiting in a hold.
int waiting();
}  // namespace fsync_hook

// Resets the hook when a test ends, whatever happened.
struct FsyncHookGuard {
  ~FsyncHookGuard() {
    fsync_hook::failWith(0);
    fsync_hook::release();
  }
};

// Waits (bounded) until cond holds; reports whether it did.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace rectest
