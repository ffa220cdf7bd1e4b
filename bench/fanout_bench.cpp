// Live-view fan-out: how many simultaneous MJPEG live views of one camera
// each still receive at least 29 parts per second, and what every delivered
// part costs the back end in CPU time.
//
// Starts the real back end and the camera simulator (1600x1200 at 30 frames
// per second by default), connects the camera, then for each viewer count
// opens that many views of it at once and counts the parts every view
// receives during a measuring window. The viewers live in this one process:
// one epoll loop that follows the chunked encoding and, by default, lets the
// kernel discard each part's image bytes (recv with MSG_TRUNC) after
// checking the part's first bytes, so that the client costs little next to
// the back end. --copy reads every byte instead.
//
//   fanout_bench [--backend build/backend/backend] [--camsim build/tools/camsim/camsim]
//                [--viewers 25,50,100,150,200,300] [--seconds 10] [--size 1600x1200] [--fps 30] [--copy]

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"

namespace {

using bench::Clock;
namespace fs = std::filesystem;

struct Options {
  std::string backend = "build/backend/backend";
  std::string camsim = "build/tools/camsim/camsim";
  std::vector<int> viewers = {25, 50, 100, 150, 200, 300};
  double seconds = 10, warmup = 2;
  std::string size = "1600x1200";
  std::string fps = "30";
  bool copy = false;
  std::vector<std::string> jpegs;  // camsim --jpeg files instead of its pattern
  std::uint16_t cameraPort = 5004;
  std::uint16_t httpPort = 8569;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "fanout_bench: %s\nusage: fanout_bench [--backend PATH] [--camsim PATH] [--viewers N,N,...] "
               "[--seconds S] [--warmup S] [--size WxH] [--fps N] [--jpeg FILE]... [--copy] [--http-port P]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("option wants a value");
      return argv[++i];
    };
    if (a == "--backend") {
      o.backend = value();
    } else if (a == "--camsim") {
      o.camsim = value();
    } else if (a == "--viewers") {
      o.viewers.clear();
      std::string v = value();
      for (std::size_t p = 0; p < v.size();) {
        std::size_t c = v.find(',', p);
        o.viewers.push_back(std::stoi(v.substr(p, c - p)));
        p = c == std::string::npos ? v.size() : c + 1;
      }
    } else if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--warmup") {
      o.warmup = std::stod(value());
    } else if (a == "--size") {
      o.size = value();
    } else if (a == "--fps") {
      o.fps = value();
    } else if (a == "--jpeg") {
      o.jpegs.push_back(value());
    } else if (a == "--copy") {
      o.copy = true;
    } else if (a == "--http-port") {
      o.httpPort = static_cast<std::uint16_t>(std::stoi(value()));
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  return o;
}

// --- One view ------------------------------------------------------------------

// Follows one view's response: the header, then chunks, one part per chunk.
class View {
 public:
  enum class State { head, chunkSize, data, dataEnd, ended, failed };

  View(std::uint16_t httpPort, const std::string& target) {
    fd_ = bench::connectLoopback(httpPort);
    if (fd_ < 0) {
      state_ = State::failed;
      return;
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) state_ = State::failed;
  }
  ~View() {
    if (fd_ >= 0) close(fd_);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] std::uint64_t parts() const { return parts_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  [[nodiscard]] std::uint64_t badParts() const { return badParts_; }

  // Reads what is there; false once the view has ended or failed.
  bool onReadable(bool copy) {
    static thread_local std::vector<char> buf(256 * 1024);
    for (;;) {
      if (state_ == State::data && checked_ == kPrefix.size() && remaining_ > 0 && !copy) {
        // The rest of the part: let the kernel drop it without copying.
        ssize_t n = recv(fd_, buf.data(), remaining_, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? true : fail();
        if (n == 0) return fail();
        bytes_ += static_cast<std::uint64_t>(n);
        remaining_ -= static_cast<std::size_t>(n);
        if (remaining_ == 0) state_ = State::dataEnd;
        continue;
      }
      // Headers and the first bytes of a part are few: small reads keep
      // the copying down.
      ssize_t n = recv(fd_, buf.data(), copy ? buf.size() : 512, MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? true : fail();
      if (n == 0) return fail();
      bytes_ += static_cast<std::uint64_t>(n);
      if (!feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    }
  }

 private:
  static constexpr std::string_view kPrefix = "--frame\r\n";

  bool fail() {
    state_ = State::failed;
    return false;
  }

  bool feed(std::string_view in) {
    while (!in.empty()) {
      switch (state_) {
        case State::head: {
          line_.append(in);
          in = {};
          auto end = line_.find("\r\n\r\n");
          if (end == std::string::npos) break;
          if (line_.rfind("HTTP/1.1 200", 0) != 0 || line_.find("multipart/x-mixed-replace") == std::string::npos ||
              line_.find("chunked") == std::string::npos) {
            return fail();
          }
          std::string rest = line_.substr(end + 4);
          line_.clear();
          state_ = State::chunkSize;
          if (!feed(rest)) return false;
          return state_ != State::failed && state_ != State::ended;
        }
        case State::chunkSize: {
          char c = in.front();
          in.remove_prefix(1);
          if (c != '\n') {
            line_.push_back(c);
            break;
          }
          std::size_t size = std::strtoul(line_.c_str(), nullptr, 16);
          line_.clear();
          if (size == 0) {
            state_ = State::ended;
            return false;
          }
          remaining_ = size;
          checked_ = 0;
          state_ = State::data;
          break;
        }
        case State::data: {
          std::size_t take = std::min(remaining_, in.size());
          // Every part starts with the boundary.
          for (std::size_t i = 0; i < take && checked_ < kPrefix.size(); ++i, ++checked_) {
            if (in[i] != kPrefix[checked_]) {
              ++badParts_;
              checked_ = kPrefix.size();
            }
          }
          in.remove_prefix(take);
          remaining_ -= take;
          if (remaining_ == 0) state_ = State::dataEnd;
          break;
        }
        case State::dataEnd: {
          // The CRLF after the chunk's data; the part is complete.
          char c = in.front();
          in.remove_prefix(1);
          if (c == '\n') {
            ++parts_;
            state_ = State::chunkSize;
          }
          break;
        }
        case State::ended:
        case State::failed: return false;
      }
    }
    return true;
  }

  int fd_ = -1;
  State state_ = State::head;
  std::string line_;
  std::size_t remaining_ = 0;
  std::size_t checked_ = 0;
  std::uint64_t parts_ = 0, bytes_ = 0, badParts_ = 0;
};

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the epoll loop over the views until `until`.
void pump(int ep, std::vector<std::unique_ptr<View>>& views, Clock::time_point until, bool copy) {
  std::vector<epoll_event> events(512);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), static_cast<int>(left));
    for (int i = 0; i < n; ++i) {
      View& v = *views[events[i].data.u32];
      if (!v.onReadable(copy)) epoll_ctl(ep, EPOLL_CTL_DEL, v.fd(), nullptr);
    }
  }
}

struct Step {
  int viewers = 0;
  int alive = 0;
  double minRate = 0, medianRate = 0, maxRate = 0;
  int atLeast29 = 0;
  std::uint64_t parts = 0, bytes = 0, badParts = 0;
  double backendCpu = 0, clientCpu = 0, window = 0;
};

Step measure(const Options& o, int count, pid_t backend) {
  Step s;
  s.viewers = count;
  const std::string target =
      "/Pw3jKs6XbM?ip=127.0.0.1&port=" + std::to_string(o.cameraPort);
  int ep = epoll_create1(0);
  std::vector<std::unique_ptr<View>> views;
  for (int i = 0; i < count; ++i) {
    views.push_back(std::make_unique<View>(o.httpPort, target));
    View& v = *views.back();
    if (v.fd() < 0) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, v.fd(), &e);
  }
  pump(ep, views, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup)),
       o.copy);

  std::vector<std::uint64_t> parts0, bytes0;
  for (auto& v : views) {
    parts0.push_back(v->parts());
    bytes0.push_back(v->bytes());
  }
  const double b0 = bench::processCpuSeconds(backend), c0 = selfCpuSeconds();
  const auto t0 = Clock::now();
  pump(ep, views, t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds)), o.copy);
  s.window = bench::seconds(Clock::now() - t0);
  s.backendCpu = bench::processCpuSeconds(backend) - b0;
  s.clientCpu = selfCpuSeconds() - c0;

  std::vector<double> rates;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const View& v = *views[i];
    const std::uint64_t p = v.parts() - parts0[i];
    s.parts += p;
    s.bytes += v.bytes() - bytes0[i];
    s.badParts += v.badParts();
    if (v.state() != View::State::failed && v.state() != View::State::ended) ++s.alive;
    rates.push_back(static_cast<double>(p) / s.window);
  }
  std::sort(rates.begin(), rates.end());
  if (!rates.empty()) {
    s.minRate = rates.front();
    s.maxRate = rates.back();
    s.medianRate = rates[rates.size() / 2];
    s.atLeast29 = static_cast<int>(std::count_if(rates.begin(), rates.end(), [](double r) { return r >= 29; }));
  }
  views.clear();  // closes every view
  close(ep);
  return s;
}

pid_t startCamsim(const Options& o) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string dest = "127.0.0.1:" + std::to_string(o.cameraPort);
    std::vector<std::string> args = {o.camsim, "--dest", dest, "--size", o.size, "--fps", o.fps};
    for (const auto& j : o.jpegs) args.insert(args.end(), {"--jpeg", j});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execv(o.camsim.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  fs::path dir = fs::temp_directory_path() / ("fanout_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    bench::BackendProcess backend(o.backend, dir.string());
    // Loss lines and the like: drained so the back end never blocks on them.
    std::thread([fd = backend.errFd] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
    if (bench::post("/Tq7mWv2RkP", bench::cameraJson(o.cameraPort)).find("analyzing") == std::string::npos) {
      usage("connect request failed");
    }
    pid_t camsim = startCamsim(o);
    for (auto end = Clock::now() + std::chrono::seconds(10);;) {
      if (bench::post("/Hn4cYz8LdQ", bench::cameraJson(o.cameraPort)).find("\"ready\":true") != std::string::npos) break;
      if (Clock::now() > end) usage("camera never became ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::printf("fanout_bench: one %s camera at %s frames/s, views of it on port %u, %.0f s per step, %s\n",
                o.jpegs.empty() ? (o.size + " pattern").c_str() : (o.jpegs.front() + "...").c_str(), o.fps.c_str(),
                o.httpPort, o.seconds,
                o.copy ? "client copies every byte" : "client discards image bytes in the kernel (MSG_TRUNC)");
    // The camera alone: what ingest costs without any view.
    {
      const double b0 = bench::processCpuSeconds(backend.pid());
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
      const double cpu = bench::processCpuSeconds(backend.pid()) - b0;
      std::printf("  no views: back end CPU %5.1f%% (ingest only) | load %.1f\n", 100 * cpu / bench::seconds(Clock::now() - t0),
                  bench::loadAverage());
    }
    std::printf("  %7s %5s %28s %8s %9s %11s %16s %10s %10s %6s\n", "viewers", "alive", "parts/s per view min/med/max",
                ">=29/s", "parts/s", "MB/s", "back end CPU", "us/part", "client CPU", "load");
    int best = 0;
    for (int n : o.viewers) {
      Step s = measure(o, n, backend.pid());
      if (s.atLeast29 == n && s.alive == n && s.badParts == 0) best = std::max(best, n);
      std::printf("  %7d %5d %10.1f %8.1f %8.1f %8d %9.0f %11.1f %15.1f%% %10.1f %9.1f%% %6.1f%s\n", s.viewers, s.alive,
                  s.minRate, s.medianRate, s.maxRate, s.atLeast29, static_cast<double>(s.parts) / s.window,
                  static_cast<double>(s.bytes) / s.window / 1e6, 100 * s.backendCpu / s.window,
                  s.parts ? 1e6 * s.backendCpu / static_cast<double>(s.parts) : 0.0, 100 * s.clientCpu / s.window,
                  bench::loadAverage(), s.badParts ? "  (parts without the boundary!)" : "");
      std::fflush(stdout);
      // Let the back end notice the closed views before the next step.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("RESULT: %d simultaneous views each received at least 29 parts/s (largest count tried that did)\n", best);
    kill(camsim, SIGTERM);
    waitpid(camsim, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
