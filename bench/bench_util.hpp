#pragma once

// Small helpers shared by the loopback benchmarks: CPU clocks, the real back
// end as a child process, and a blocking HTTP POST in the request envelope.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime + stime of a process, in seconds (clock-tick resolution).
inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: count fields after its closing ")".
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The 1-minute load average, to judge how busy the shared machine was.
inline double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// Dropped datagrams of the UDP socket bound to 127.0.0.1:port (the last
// column of /proc/net/udp), or nothing when no such socket exists.
inline std::optional<std::uint64_t> udpSocketDrops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local;
    f >> slot >> local;
    if (local != want) continue;
    std::string last, field;
    while (f >> field) last = field;
    return std::stoull(last);
  }
  return std::nullopt;
}

inline std::string base64(const std::string& in) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

inline int connectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// POSTs the JSON record in the request envelope to 127.0.0.1:8569 and
// returns the whole answer (status line, headers, body), or an empty text.
inline std::string post(const std::string& path, const std::string& json) {
  int fd = connectLoopback(8569);
  if (fd < 0) return {};
  std::string body = base64(json);
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

inline std::string cameraJson(std::uint16_t port, const std::string& extra = "") {
  return "{\"CameraIP\":\"127.0.0.1\",\"CameraPort\":" + std::to_string(port) + extra + "}";
}

// The real back end as a child: its recording directory, its standard
// output thrown away, its standard error readable through errFd.
class BackendProcess {
 public:
  BackendProcess(const std::string& binary, const std::string& recordingDir) {
    int errPipe[2];
    if (pipe(errPipe) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      ::close(errPipe[0]);
      execl(binary.c_str(), binary.c_str(), recordingDir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(errPipe[1]);
    errFd = errPipe[0];
    // Serving once every listener accepts.
    for (int port : {8569, 8570, 8571}) {
      for (auto end = Clock::now() + std::chrono::seconds(10);;) {
        int fd = connectLoopback(static_cast<std::uint16_t>(port));
        if (fd >= 0) {
          ::close(fd);
          break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_ || Clock::now() > end) {
          std::fprintf(stderr, "back end did not start (port %d)\n", port);
          std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~BackendProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ::close(errFd);
  }
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  int errFd = -1;

 private:
  pid_t pid_ = -1;
};

}  // namespace bench
