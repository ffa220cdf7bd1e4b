// The highest Motion JPEG packet rate one camera connection ingests over
// loopback without losing a frame.
//
// A paced sender (sendmmsg, pre-packetized RFC 2435 datagrams of a moving
// pattern) feeds one connection at a chosen packet rate. A trial passes when
// the connection reports no loss ("Packet drop has occurred" on standard
// error), its socket dropped nothing, the sender kept its rate, and, with
// --record, the recording holds exactly the images sent. The search doubles
// the rate until a trial fails, bisects, then confirms the result with one
// long trial.
//
// The connection runs in this process (NewPraxenConn + StartStream on a
// thread of its own, as the back end runs it), or in the real back end with
// --backend PATH (connect and record endpoints on 127.0.0.1:8569).
//
//   ingest_bench [--backend build/backend/backend] [--size 1280x720] [--record]
//                [--rate PPS | --start PPS --max PPS] [--trial S] [--final S]

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/stream/connection.hpp"
#include "backend/stream/routines.hpp"
#include "bench/bench_util.hpp"
#include "tools/camsim/packetizer.hpp"
#include "tools/camsim/pattern.hpp"

namespace {

using bench::Clock;
using camsim::Datagram;
namespace fs = std::filesystem;

FILE* report = stdout;  // the original standard output; fd 1 is silenced in-process

struct Options {
  std::string backend;  // empty: in process
  int width = 1280, height = 720, quality = 80;
  bool record = false;
  double rate = 0;  // a single trial at this rate
  double start = 25000, max = 1600000;
  double trialSeconds = 3, finalSeconds = 10;
  unsigned batch = 32;
  std::uint16_t port = 5004;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(report,
               "ingest_bench: %s\nusage: ingest_bench [--backend PATH] [--size WxH] [--quality N] [--record]\n"
               "                    [--rate PPS | --start PPS --max PPS] [--trial S] [--final S] [--batch N] [--port N]\n",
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
    } else if (a == "--size") {
      std::string v = value();
      if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2) usage("--size wants WxH");
    } else if (a == "--quality") {
      o.quality = std::stoi(value());
    } else if (a == "--record") {
      o.record = true;
    } else if (a == "--rate") {
      o.rate = std::stod(value());
    } else if (a == "--start") {
      o.start = std::stod(value());
    } else if (a == "--max") {
      o.max = std::stod(value());
    } else if (a == "--trial") {
      o.trialSeconds = std::stod(value());
    } else if (a == "--final") {
      o.finalSeconds = std::stod(value());
    } else if (a == "--batch") {
      o.batch = static_cast<unsigned>(std::clamp(std::stoi(value()), 1, 1024));
    } else if (a == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  return o;
}

// --- Traffic -------------------------------------------------------------------

// Thirty frames of the pattern, cut as a camera cuts them (Q 255, tables
// in-band, payloads up to 1400 bytes). The sender renumbers them as it cycles.
struct Traffic {
  std::vector<Datagram> packets;
  std::vector<bool> firstOfFrame;
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

Traffic makeTraffic(const Options& o) {
  Traffic t;
  camsim::RtpStream stream;
  camsim::JpegPacketizer packetizer;
  constexpr int kFrames = 30;
  for (int f = 0; f < kFrames; ++f) {
    auto jpeg = camsim::EncodeJpeg(camsim::PatternRgb(o.width, o.height, f), o.width, o.height, o.quality,
                                   camsim::Subsampling::k420);
    if (!jpeg) usage(jpeg.error().text().c_str());
    auto packets = packetizer.packetize(*jpeg, stream, 0);
    if (!packets) usage(packets.error().text().c_str());
    for (std::size_t i = 0; i < packets->size(); ++i) {
      t.bytes += (*packets)[i].size();
      t.firstOfFrame.push_back(i == 0);
      t.packets.push_back(std::move((*packets)[i]));
    }
  }
  t.frames = kFrames;
  return t;
}

// --- Sender ----------------------------------------------------------------------

struct SendResult {
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;  // complete frames
  double seconds = 0;
  double cpuSeconds = 0;
};

class PacedSender {
 public:
  PacedSender(std::uint16_t port, unsigned batch) : batch_(batch) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) usage("cannot address the receiver");
  }
  ~PacedSender() { close(fd_); }

  // Sends at `rate` packets per second for about `secs`, then finishes the
  // frame in progress. Packets are due evenly; they go out in batches of
  // `batch` (one sendmmsg call), the sender sleeping between batches.
  SendResult run(Traffic& t, double rate, double secs) {
    SendResult r;
    std::vector<mmsghdr> msgs(batch_);
    std::vector<iovec> iov(batch_);
    timespec cpu0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const auto t0 = Clock::now();
    for (bool done = false; !done;) {
      const double elapsed = bench::seconds(Clock::now() - t0);
      const bool stopping = elapsed >= secs;
      const double backlog = elapsed * rate - static_cast<double>(r.packets);
      if (!stopping && backlog < batch_) {
        const double wait = (batch_ - backlog) / rate;
        if (wait > 20e-6) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        continue;
      }
      const std::size_t n = stopping ? batch_ : static_cast<std::size_t>(std::min<double>(batch_, backlog));
      std::size_t k = 0;
      for (; k < n; ++k) {
        const std::size_t i = index_;
        if (t.firstOfFrame[i]) {
          // Stop at a frame boundary, but send at least one frame.
          if (stopping && r.packets + k > 0) {
            done = true;
            break;
          }
          timestamp_ += 3000;
        }
        Datagram& d = t.packets[i];
        d[2] = static_cast<std::uint8_t>(seq_ >> 8);
        d[3] = static_cast<std::uint8_t>(seq_);
        for (int b = 0; b < 4; ++b) d[static_cast<std::size_t>(4 + b)] = static_cast<std::uint8_t>(timestamp_ >> (24 - 8 * b));
        ++seq_;
        iov[k] = {d.data(), d.size()};
        msgs[k].msg_hdr = msghdr{};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        index_ = (index_ + 1) % t.packets.size();
        if (t.firstOfFrame[index_]) ++r.frames;
      }
      for (std::size_t off = 0; off < k;) {
        int sent = sendmmsg(fd_, msgs.data() + off, static_cast<unsigned>(k - off), 0);
        if (sent < 0) {
          if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) continue;
          std::fprintf(report, "sendmmsg: %s\n", std::strerror(errno));
          std::exit(1);
        }
        off += static_cast<std::size_t>(sent);
      }
      r.packets += k;
    }
    r.seconds = bench::seconds(Clock::now() - t0);
    timespec cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    r.cpuSeconds = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    return r;
  }

  // One frame, unpaced: makes the connection decide its stream type.
  void warmUp(Traffic& t) { run(t, 1e12, 0); }

 private:
  int fd_ = -1;
  unsigned batch_;
  std::size_t index_ = 0;
  std::uint16_t seq_ = 1000;
  std::uint32_t timestamp_ = 0;
};

// --- Loss lines ----------------------------------------------------------------------

// Counts the loss lines a stream of text carries, in a thread of its own.
class LossLines {
 public:
  explicit LossLines(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      static constexpr std::string_view needle = "Packet drop has occurred. Skipping to next frame";
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          if (pending.compare(0, nl, needle) == 0 || pending.substr(0, nl).find(needle) != std::string::npos) ++count_;
          pending.erase(0, nl + 1);
        }
      }
    });
  }
  ~LossLines() { thread_.detach(); }
  LossLines(const LossLines&) = delete;
  LossLines& operator=(const LossLines&) = delete;
  [[nodiscard]] std::uint64_t count() const { return count_.load(); }

 private:
  int fd_;
  std::thread thread_;
  std::atomic<std::uint64_t> count_{0};
};

// Images in a ".mjpeg" recording: start-of-image followed by a marker (the
// entropy-coded data never holds 0xFF 0xD8).
std::uint64_t countImages(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t n = 0;
  for (std::size_t i = data.find("\xFF\xD8\xFF"); i != std::string::npos; i = data.find("\xFF\xD8\xFF", i + 3)) ++n;
  return n;
}

// --- Where the connection runs ---------------------------------------------------------

// One connection per trial, so that every trial starts clean.
class Target {
 public:
  virtual ~Target() = default;
  virtual void open(bool record) = 0;
  // Starts recording when asked to in open(); called once the stream type
  // is known, after the warm-up frame.
  virtual void startRecording() = 0;
  // Recorded images (or 0 without recording); ends the connection.
  virtual std::uint64_t close() = 0;
  [[nodiscard]] virtual double cpuSeconds() const = 0;
  [[nodiscard]] virtual std::uint64_t lossLines() const = 0;
  [[nodiscard]] virtual const char* cpuLabel() const = 0;
};

class InProcess final : public Target {
 public:
  InProcess(std::uint16_t port, fs::path dir) : port_(port), dir_(std::move(dir)) {
    // The library's loss lines go to standard error: read them from a pipe.
    int p[2];
    if (pipe(p) != 0) std::abort();
    dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    lines_ = std::make_unique<LossLines>(p[0]);
  }

  void open(bool record) override {
    auto c = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port_));
    if (!c) usage(c.error().text().c_str());
    conn_ = *c;
    record_ = record;
    task_ = std::thread([c = conn_] { stream::StartStream(c); });
    pthread_getcpuclockid(task_.native_handle(), &cpuClock_);
  }

  void startRecording() override {
    if (!record_) return;
    path_ = dir_ / "ingest.mjpeg";
    if (!conn_->FileRecorder->Start(path_.string(), "MJPEG", 30, 1280, 720)) usage("cannot record");
    conn_->RecordingFlag.store(true);
  }

  std::uint64_t close() override {
    std::uint64_t images = 0;
    if (conn_->RecordingFlag.exchange(false)) {
      (void)conn_->FileRecorder->Close();
      images = countImages(path_);
      fs::remove(path_);
    }
    conn_->Close();
    task_.join();
    conn_.reset();
    return images;
  }

  // The stream thread's own CPU time.
  double cpuSeconds() const override {
    timespec ts{};
    clock_gettime(cpuClock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  std::uint64_t lossLines() const override { return lines_->count(); }
  const char* cpuLabel() const override { return "stream thread"; }

 private:
  std::uint16_t port_;
  fs::path dir_, path_;
  bool record_ = false;
  std::shared_ptr<stream::PraxenConnection> conn_;
  std::thread task_;
  clockid_t cpuClock_{};
  std::unique_ptr<LossLines> lines_;
};

class RealBackend final : public Target {
 public:
  RealBackend(const std::string& binary, std::uint16_t port, fs::path dir)
      : port_(port), dir_(std::move(dir)), proc_(binary, dir_.string()), lines_(proc_.errFd) {}

  void open(bool record) override {
    record_ = record;
    if (bench::post("/Tq7mWv2RkP", bench::cameraJson(port_)).find("analyzing") == std::string::npos) {
      usage("connect request failed");
    }
  }

  // The record endpoint picks the format by the stream type.
  void startRecording() override {
    if (!record_) return;
    for (auto end = Clock::now() + std::chrono::seconds(5);;) {
      if (bench::post("/Hn4cYz8LdQ", bench::cameraJson(port_)).find("\"ready\":true") != std::string::npos) break;
      if (Clock::now() > end) usage("camera never became ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bench::post("/Zk5fLm7CwR", bench::cameraJson(port_, ",\"RecordFlag\":true,\"FrameRate\":30"));
  }

  std::uint64_t close() override {
    std::uint64_t images = 0;
    if (record_) {
      bench::post("/Zk5fLm7CwR", bench::cameraJson(port_, ",\"RecordFlag\":false"));
      for (const auto& e : fs::directory_iterator(dir_)) {
        images += countImages(e.path());
        fs::remove(e.path());
      }
    }
    bench::post("/Mc2hQy6WsK", bench::cameraJson(port_));
    return images;
  }

  double cpuSeconds() const override { return bench::processCpuSeconds(proc_.pid()); }
  std::uint64_t lossLines() const override { return lines_.count(); }
  const char* cpuLabel() const override { return "back end"; }

 private:
  std::uint16_t port_;
  fs::path dir_;
  bool record_ = false;
  bench::BackendProcess proc_;
  LossLines lines_;
};

// --- Trials -------------------------------------------------------------------------------

struct Trial {
  double target = 0;
  SendResult sent;
  std::uint64_t lossLines = 0;
  std::uint64_t socketDrops = 0;
  std::uint64_t images = 0;  // recorded (the warm-up frame is not)
  double cpu = 0;
  bool passed = false;       // no frame lost
  bool senderShort = false;  // the sender fell more than 2 % behind its target
  [[nodiscard]] double achieved() const { return static_cast<double>(sent.packets) / sent.seconds; }
};

Trial runTrial(Target& target, PacedSender& sender, Traffic& traffic, const Options& o, double rate, double secs) {
  Trial t;
  t.target = rate;
  target.open(o.record);
  sender.warmUp(traffic);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  target.startRecording();
  const std::uint64_t loss0 = target.lossLines();
  const double cpu0 = target.cpuSeconds();
  t.sent = sender.run(traffic, rate, secs);
  // Let the connection drain its socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.cpu = target.cpuSeconds() - cpu0;
  t.socketDrops = bench::udpSocketDrops(o.port).value_or(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t.lossLines = target.lossLines() - loss0;
  t.images = target.close();
  t.senderShort = t.achieved() < 0.98 * rate;
  t.passed = t.lossLines == 0 && t.socketDrops == 0 && (!o.record || t.images == t.sent.frames);
  return t;
}

void print(const Trial& t, const Options& o, const Target& target) {
  const double pps = static_cast<double>(t.sent.packets) / t.sent.seconds;
  std::fprintf(report,
               "  target %8.0f pkt/s: sent %8.0f pkt/s %7.0f frames/s over %4.1f s | loss lines %4llu, socket drops %6llu",
               t.target, pps, static_cast<double>(t.sent.frames) / t.sent.seconds, t.sent.seconds,
               static_cast<unsigned long long>(t.lossLines), static_cast<unsigned long long>(t.socketDrops));
  if (o.record) {
    std::fprintf(report, ", recorded %llu/%llu", static_cast<unsigned long long>(t.images),
                 static_cast<unsigned long long>(t.sent.frames));
  }
  std::fprintf(report, " | %s CPU %5.1f%% (%.2f us/pkt), sender CPU %5.1f%% | load %.1f | %s%s\n", target.cpuLabel(),
               100 * t.cpu / t.sent.seconds, 1e6 * t.cpu / static_cast<double>(t.sent.packets),
               100 * t.sent.cpuSeconds / t.sent.seconds, bench::loadAverage(), t.passed ? "no loss" : "LOSS",
               t.senderShort ? " (sender fell behind)" : "");
  std::fflush(report);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Our report goes to the original standard output; the library's notices
  // (in process) are thrown away.
  report = fdopen(dup(STDOUT_FILENO), "w");
  // Wake-ups on time: the sender sleeps between batches of a few tens of microseconds.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  fs::path dir = fs::temp_directory_path() / ("ingest_bench." + std::to_string(getpid()));
  fs::create_directories(dir);

  Traffic traffic = makeTraffic(o);
  std::fprintf(report, "ingest_bench: %dx%d pattern, %zu packets per frame (%.0f bytes each on average), %s%s\n",
               o.width, o.height, traffic.packets.size() / traffic.frames,
               static_cast<double>(traffic.bytes) / static_cast<double>(traffic.packets.size()),
               o.backend.empty() ? "in process" : ("real back end " + o.backend).c_str(),
               o.record ? ", recording" : "");
  std::fflush(report);

  std::unique_ptr<Target> target;
  if (o.backend.empty()) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    target = std::make_unique<InProcess>(o.port, dir);
  } else {
    target = std::make_unique<RealBackend>(o.backend, o.port, dir);
  }
  PacedSender sender(o.port, o.batch);

  if (o.rate > 0) {
    Trial t = runTrial(*target, sender, traffic, o, o.rate, o.finalSeconds);
    print(t, o, *target);
    fs::remove_all(dir);
    return 0;
  }

  // Double until a trial loses frames, then bisect to within 5 %. The
  // rate a trial tested is the rate its sender achieved; a sender that
  // cannot go faster ends the search (the result is then a lower bound).
  double good = 0, bad = 0;
  bool senderLimited = false;
  for (double rate = o.start; rate <= o.max; rate *= 2) {
    Trial t = runTrial(*target, sender, traffic, o, rate, o.trialSeconds);
    print(t, o, *target);
    if (!t.passed) {
      bad = t.achieved();
      break;
    }
    good = t.achieved();
    if (t.senderShort) {
      senderLimited = true;
      break;
    }
  }
  if (bad > 0) {
    double low = good > 0 ? good : o.start / 8;
    while (bad / low > 1.05) {
      const double mid = std::sqrt(low * bad);
      Trial t = runTrial(*target, sender, traffic, o, mid, o.trialSeconds);
      print(t, o, *target);
      if (t.passed) {
        low = t.achieved();
        if (t.senderShort) break;
      } else {
        bad = std::min(bad, mid);
      }
    }
    good = low;
  }
  // Confirm over a long trial, stepping down 10 % at a time after a loss.
  std::fprintf(report, "confirming over %.0f s:\n", o.finalSeconds);
  Trial final{};
  for (int attempt = 0; attempt < 12 && good > 0; ++attempt, good *= 0.9) {
    final = runTrial(*target, sender, traffic, o, good, o.finalSeconds);
    print(final, o, *target);
    if (final.passed) break;
  }
  if (final.passed) {
    std::fprintf(report,
                 "RESULT: %.0f packets/s (%.0f frames/s of %dx%d) without loss for %.1f s; %s CPU %.1f%%, %.2f us per "
                 "packet%s\n",
                 final.achieved(), static_cast<double>(final.sent.frames) / final.sent.seconds, o.width, o.height,
                 final.sent.seconds, target->cpuLabel(), 100 * final.cpu / final.sent.seconds,
                 1e6 * final.cpu / static_cast<double>(final.sent.packets),
                 senderLimited || final.senderShort ? " (the sender's limit: a lower bound)"
                 : bad == 0                         ? " (the search's upper limit: raise --max)"
                                                    : "");
  } else {
    std::fprintf(report, "RESULT: no rate passed\n");
  }
  fs::remove_all(dir);
  return 0;
}
