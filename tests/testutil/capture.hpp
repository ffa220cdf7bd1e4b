#pragma once

// Captures what the process writes to a standard stream (stdout or stderr)
// while the object lives, draining the pipe in a thread so writers never
// block.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace testutil {

class Capture {
 public:
  explicit Capture(int fd) : fd_(fd), saved_(dup(fd)) {
    if (pipe(pipe_) != 0) std::abort();
    dup2(pipe_[1], fd_);
    close(pipe_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        all_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Capture() { finish(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Restores the stream and returns everything captured.
  std::string finish() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
      close(pipe_[0]);
    }
    std::lock_guard lock(mu_);
    return all_;
  }

  // What was captured so far.
  std::string text() {
    std::lock_guard lock(mu_);
    return all_;
  }

  // Waits until the text contains `needle` `times` times; false on time-out.
  bool waitFor(const std::string& needle, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count(all_, needle) >= times; });
  }

  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
  }

 private:
  int fd_;
  int saved_;
  int pipe_[2]{};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string all_;
};

}  // namespace testutil
