#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace base::log {
namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, std::string_view text) {
  std::lock_guard lock(writeMutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void out(std::string_view line) {
  std::string s;
  s.reserve(line.size() + 1);
  s.append(line);
  s.push_back('\n');
  writeAll(STDOUT_FILENO, s);
}

void outRaw(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void err(std::string_view line) {
  std::string s = timePrefix();
  s.append(line);
  s.push_back('\n');
  writeAll(STDERR_FILENO, s);
}

void fatal(std::string_view line) {
  err(line);
  // Nothing is buffered, and other threads may still be serving: leave without
  // running destructors underneath them.
  std::_Exit(1);
}

}  // namespace base::log
