// Real packetizers (ffmpeg's RTP muxer, GStreamer's rtpjpegpay, our camera
// simulator) send Motion JPEG to a loopback UDP socket; every image the
// depacketizer rebuilds from the captured packets must decode fully with
// libjpeg-turbo to the sender's picture size.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/common/rtp.hpp"
#include "tests/common/jpeg_test_support.hpp"
#include "tools/camsim/pattern.hpp"

// Passed to posix_spawnp so that the sender inherits this process's environment, including the
// PATH used to find ffmpeg or gst-launch-1.0.
extern char** environ;

namespace {

using jpegtest::Bytes;
using Clock = std::chrono::steady_clock;

// Each sender is told to produce this many frames, and expectAllImagesDecode by default requires
// exactly this many rebuilt images.
constexpr int kFrames = 10;
// Both sizes go to each sender and are compared with the decoded dimensions; 640 and 480 are 80
// and 60 blocks of 8 pixels.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A loopback UDP socket bound to port 0, so the kernel picks a free port and parallel tests do not
// collide.
class UdpSocket {
 public:
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A 4 MiB (4 << 20) receive buffer lets a burst of packets queue while the capture loop is in
    // waitpid or between polls.
    const int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof addr;
    // After binding to port 0, only getsockname reveals the port the kernel assigned.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Copying is deleted so no two objects ever close the same descriptor.
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// exitStatus stays -1 when the sender could not be started and is 128 when it ended without a
// normal exit, so only a clean exit gives 0.
struct Capture {
  std::vector<Bytes> datagrams;
  int exitStatus = -1;
  std::string log;  // the sender's standard error
};

// Runs the sender (arguments with {PORT} and {RTCP} filled in) and collects
// what reaches the socket until it has exited and the socket has been quiet.
Capture capture(std::vector<std::string> args) {
  UdpSocket rtp;
  UdpSocket rtcp;  // so that senders of RTCP reports hit a socket of ours
  for (auto& a : args) {
    a = replaceAll(a, "{PORT}", std::to_string(rtp.port()));
    a = replaceAll(a, "{RTCP}", std::to_string(rtcp.port()));
  }
  // The process id in the name keeps concurrently running test binaries from sharing one log file.
  const std::string logPath = ::testing::TempDir() + "sender-" + std::to_string(getpid()) + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The sender's standard output is discarded and its standard error goes to the log file.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive and unmodified until posix_spawnp
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Capture c;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // On a spawn failure the capture has no datagrams and exitStatus -1, so the caller's exit-status
  // assertion fails and prints this message.
  if (spawned != 0) {
    c.log = "cannot start " + args[0];
    return c;
  }

  // A hard cap on the whole run, whether or not the sender keeps sending.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  bool exited = false;
  auto quietSince = Clock::now();
  // 65536 bytes is larger than any UDP payload, so recv never truncates a datagram.
  Bytes buffer(65536);
  while (Clock::now() < deadline) {
    pollfd p{rtp.fd(), POLLIN, 0};
    // Each datagram resets quietSince and restarts the loop, so draining the socket takes priority
    // over checking the child.
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = recv(rtp.fd(), buffer.data(), buffer.size(), 0);
      if (n >= 0) c.datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
      quietSince = Clock::now();
      continue;
    }
    // The child is reaped without blocking only after a 50 ms poll found nothing to read.
    if (!exited) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        c.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        quietSince = Clock::now();
      }
    } else if (Clock::now() - quietSince > std::chrono::milliseconds(300)) {
      break;
    }
  }
  // On timeout the child is killed and reaped, and the reason is put ahead of whatever it wrote to
  // standard error.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    c.log = "sender did not finish in time\n";
  }
  // Read only after the child has been reaped, so its standard error is complete; the file is then
  // removed.
  std::ifstream log(logPath);
  c.log += std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  std::filesystem::remove(logPath);
  return c;
}

struct Rebuilt {
  std::vector<common::JpegImage> images;
  std::map<int, int> types;  // RTP/JPEG type -> packets
  // Keyed by the Q byte of packets whose fragment offset is 0, one per frame.
  std::map<int, int> qs;     // Q -> first packets
};

Rebuilt depacketize(const Capture& c) {
  Rebuilt r;
  // A single decoder serves the whole capture, since it reassembles each frame from several
  // packets.
  auto d = common::CreateDecoder();
  for (const auto& datagram : c.datagrams) {
    auto packet = common::ParseRtp(datagram);
    // Only parseable RTP with payload type 26 (JPEG) is counted or decoded; anything else is
    // skipped.
    if (!packet || packet->payloadType != 26) continue;
    // The main RTP/JPEG header is 8 bytes: type-specific, a 24-bit fragment offset, type, Q, width
    // and height; shorter payloads still reach the decoder but are not counted.
    if (packet->payload.size() >= 8) {
      ++r.types[packet->payload[4]];
      const bool first = packet->payload[1] == 0 && packet->payload[2] == 0 && packet->payload[3] == 0;
      if (first) ++r.qs[packet->payload[5]];
    }
    // A result without an image adds nothing here; only the total image count is asserted later.
    auto image = d.push(*packet);
    if (image) r.images.push_back(*image);
  }
  return r;
}

// For example, {1: 40, 65: 2} gives "1 (40) 65 (2) ".
std::string describe(const std::map<int, int>& m) {
  std::ostringstream out;
  for (const auto& [k, v] : m) out << k << " (" << v << ") ";
  return out.str();
}

// Every frame sent arrives as an image that decodes completely, at full size.
void expectAllImagesDecode(const std::vector<std::string>& args, int expectedType, int frames = kFrames,
                           int width = kWidth, int height = kHeight) {
  std::string command;
  for (const auto& a : args) command += a + " ";
  // The full command line is attached to every failure below, which tells apart the iterations of
  // each test's loops.
  SCOPED_TRACE(command);
  const Capture c = capture(args);
  // Nothing after this is meaningful if the sender failed, so the test stops here.
  ASSERT_EQ(c.exitStatus, 0) << c.log;
  const Rebuilt r = depacketize(c);
  // All captured JPEG packets must share one RTP/JPEG type, and it must be the one expected.
  EXPECT_EQ(r.types.size(), 1u) << "types: " << describe(r.types);
  EXPECT_EQ(r.types.begin()->first, expectedType) << "types: " << describe(r.types);
  // The count must match exactly: a lost, undecodable or extra frame fails, with datagram count,
  // types, Q values and the sender log as context.
  ASSERT_EQ(static_cast<int>(r.images.size()), frames)
      << c.datagrams.size() << " datagrams; types " << describe(r.types) << "; Q " << describe(r.qs) << "\n" << c.log;
  for (std::size_t i = 0; i < r.images.size(); ++i) {
    // Any libjpeg-turbo warning counts as a failure, so a truncated or corrupt scan does not pass.
    auto decoded = jpegtest::decode(*r.images[i]);
    ASSERT_TRUE(decoded) << "image " << i << ": " << decoded.error().text();
    EXPECT_EQ(decoded->width, width) << "image " << i;
    EXPECT_EQ(decoded->height, height) << "image " << i;
  }
}

// "640x480", the form taken by ffmpeg's testsrc size and the simulator's --size.
std::string size() { return std::to_string(kWidth) + "x" + std::to_string(kHeight); }

// ffmpeg's MJPEG encoder uses optimised Huffman tables unless told not to,
// and its RTP muxer refuses to send those: RFC 2435 knows only the standard
// ones. It sends Q 255 with one table, which quantizes all three components.
TEST(JpegInterop, Ffmpeg) {
  // yuvj420p is 4:2:0, which RFC 2435 sends as type 1.
  for (int q : {2, 5, 12, 31}) {
    expectAllImagesDecode({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                           "testsrc=size=" + size() + ":rate=30", "-frames:v", std::to_string(kFrames), "-c:v", "mjpeg",
                           "-huffman", "default", "-pix_fmt", "yuvj420p", "-q:v", std::to_string(q), "-f", "rtp",
                           "rtp://127.0.0.1:{PORT}?rtcpport={RTCP}"},
                          1);
  }
}

TEST(JpegInterop, GstreamerJpegenc) {
  struct Case {
    const char* format;
    int type;
  };
  // I420 is 4:2:0 and is sent as type 1; Y42B is 4:2:2 and is sent as type 0.
  for (const Case c : {Case{"I420", 1}, Case{"Y42B", 0}}) {
    for (int quality : {5, 50, 85, 100}) {
      expectAllImagesDecode(
          {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(kFrames), "pattern=smpte", "!",
           "video/x-raw,format=" + std::string(c.format) + ",width=" + std::to_string(kWidth) +
               ",height=" + std::to_string(kHeight) + ",framerate=30/1",
           "!", "jpegenc", "quality=" + std::to_string(quality), "!", "rtpjpegpay", "!", "udpsink", "host=127.0.0.1",
           "port={PORT}"},
          c.type);
    }
  }
}

// jpegenc has no restart interval, so rtpjpegpay is fed JPEG files that have
// one: from ffmpeg's sliced encoder and from libjpeg.
TEST(JpegInterop, GstreamerRestartMarkers) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("jpeg-restart-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ffmpegFiles = (dir / "ff%d.jpg").string();
  // This capture only runs ffmpeg to write the files; its exit status is what matters.
  const Capture made = capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=" + size() + ":rate=30", "-frames:v", std::to_string(kFrames), "-c:v",
                                "mjpeg", "-huffman", "default", "-pix_fmt", "yuvj420p", "-q:v", "3", "-threads", "4",
                                "-slices", "4", ffmpegFiles});
  ASSERT_EQ(made.exitStatus, 0) << made.log;
  for (int i = 0; i < kFrames; ++i) {
    auto jpeg = camsim::EncodeJpeg(camsim::PatternRgb(kWidth, kHeight, i), kWidth, kHeight, 70,
                                   camsim::Subsampling::k422, 5);
    ASSERT_TRUE(jpeg);
    // Files are numbered from 1 to match multifilesrc's start-index=1.
    std::ofstream((dir / ("lj" + std::to_string(i + 1) + ".jpg")).string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
  }
  struct Case {
    const char* prefix;
    int type;
  };
  // Adding 64 to a type marks restart markers: 65 is 4:2:0 (ffmpeg's yuvj420p) and 64 is 4:2:2
  // (libjpeg's k422).
  for (const Case c : {Case{"ff", 65}, Case{"lj", 64}}) {
    expectAllImagesDecode({"gst-launch-1.0", "-q", "multifilesrc",
                           "location=" + (dir / (std::string(c.prefix) + "%d.jpg")).string(), "start-index=1",
                           "stop-index=" + std::to_string(kFrames), "caps=image/jpeg,framerate=30/1", "!",
                           "jpegparse", "!", "rtpjpegpay", "!", "udpsink", "host=127.0.0.1", "port={PORT}"},
                          c.type);
  }
  std::filesystem::remove_all(dir);
}

// The camera simulator binary through the same path, including the choices
// the real senders above do not make.
TEST(JpegInterop, CameraSimulator) {
  struct Case {
    std::vector<std::string> options;
    int type;
  };
  // Only 4:2:2 subsampling changes the type to 0 and only a restart interval changes it to 65;
  // every other option keeps type 1.
  const std::vector<Case> cases = {
      {{}, 1},
      {{"--subsampling", "422"}, 0},
      {{"--restart", "3"}, 65},
      {{"--q", "75", "--quality", "75"}, 1},
      {{"--q", "200", "--tables-once"}, 1},
      {{"--onvif"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {CAMSIM_PATH, "--dest", "127.0.0.1:{PORT}", "--fps", "60",
                                     "--frames", std::to_string(kFrames), "--size", size()};
    // Each case's options come after the common ones.
    args.insert(args.end(), c.options.begin(), c.options.end());
    expectAllImagesDecode(args, c.type);
  }
}

}  // namespace
