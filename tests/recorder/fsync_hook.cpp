// Replaces fsync(2) for the whole test binary; see rectest::fsync_hook.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "test_util.hpp"

namespace {
// Counts every entry into fsync, including calls that then block or fail.
std::atomic<std::uint64_t> g_calls{0};
// A nonzero value makes fsync set errno to it and return -1 without syncing.
std::atomic<int> g_failErrno{0};
std::mutex g_mu;
std::condition_variable g_cv;
// g_held and g_waiting are read and written only under g_mu.
bool g_held = false;
int g_waiting = 0;
}  // namespace

namespace rectest::fsync_hook {
std::uint64_t calls() { return g_calls.load(); }
void failWith(int errnum) { g_failErrno.store(errnum); }
void hold() {
  std::lock_guard lock(g_mu);
  g_held = true;
}
void release() {
  std::lock_guard lock(g_mu);
  g_held = false;
  g_cv.notify_all();
}
int waiting() {
  std::lock_guard lock(g_mu);
  return g_waiting;
}
}  // namespace rectest::fsync_hook

extern "C" int fsync(int fd) {
  g_calls.fetch_add(1);
  {
    std::unique_lock lock(g_mu);
    ++g_waiting;
    // Parks the caller while hold() is in effect; release() wakes all of them.
    g_cv.wait(lock, [] { return !g_held; });
    --g_waiting;
  }
  if (int e = g_failErrno.load(); e != 0) {
    errno = e;
    return -1;
  }
  // Goes straight to the system call, because this definition takes the place of the library's
  // fsync.
  return static_cast<int>(syscall(SYS_fsync, fd));
}
