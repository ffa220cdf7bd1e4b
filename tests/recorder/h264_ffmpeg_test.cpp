// An H.264 recording made from a real RTP stream: ffmpeg encodes a test
// picture and sends it as RTP (payload type 96) to a loopback socket; the
// packets go to the recorder and ffprobe/ffmpeg must decode the result.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/recorder/recorder.hpp"
#include "test_util.hpp"

extern char** environ;

namespace {

using rectest::Bytes;

constexpr int kFrames = 60;       // 2 s at 30 frames per second
constexpr int kIntraPeriod = 30;  // a sequence parameter set every 30 frames

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Every RTP packet of payload type 96 that ffmpeg sent, in arrival order.
class FfmpegStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { packets_ = new std::vector<Bytes>(capture()); }
  static void TearDownTestSuite() {
    delete packets_;
    packets_ = nullptr;
  }

  static std::vector<Bytes> capture() {
    std::vector<Bytes> packets;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return packets;
    int rcvbuf = 8 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(sock);
      return packets;
    }
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // RTCP goes to the same socket and is told apart by its payload type.
    const std::string url = "rtp://127.0.0.1:" + port + "?rtcpport=" + port;
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                                     "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "2",
                                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", std::to_string(kIntraPeriod),
                                     "-bsf:v", "h264_mp4toannexb", "-f", "rtp", "-payload_type", "96", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      close(sock);
      return packets;
    }

    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{sock, POLLIN, 0};
      if (poll(&pfd, 1, 300) <= 0) {
        if (exited) break;  // sender gone and nothing more arriving
      } else {
        Bytes buf(2048);
        ssize_t n = recv(sock, buf.data(), buf.size(), 0);
        if (n >= 12 && (buf[1] & 0x7F) == 96) {
          buf.resize(static_cast<std::size_t>(n));
          packets.push_back(std::move(buf));
        }
      }
      int status = 0;
      if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(sock);
    return packets;
  }

  static std::uint32_t rtpTimestamp(const Bytes& p) {
    return static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
           static_cast<std::uint32_t>(p[6]) << 8 | p[7];
  }

  // Records the packets from index `from` on and returns the file's path.
  std::string record(std::size_t from) {
    const std::string path = dir_.file("cam.h264");
    auto r = recorder::NewRecorder();
    EXPECT_TRUE(r->Start(path, "H264", 30, 0, 0));
    for (std::size_t i = from; i < packets_->size(); ++i) {
      auto st = r->WriteH264((*packets_)[i]);
      EXPECT_TRUE(st) << "packet " << i << ": " << st.error().text();
    }
    EXPECT_TRUE(r->Close());
    return path;
  }

  static void expectDecodes(const std::string& path, int frames) {
    const Bytes file = rectest::readFile(path);
    ASSERT_GE(file.size(), 5u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(file[4] & 0x1F, 7) << "must begin with a sequence parameter set";
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path + " 2>&1"),
              "h264,320,240," + std::to_string(frames) + "\n");
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1"), "");
  }

  rectest::TempDir dir_;
  static std::vector<Bytes>* packets_;
};

std::vector<Bytes>* FfmpegStream::packets_ = nullptr;

TEST_F(FfmpegStream, RecordingOfTheWholeStreamDecodes) {
  ASSERT_GT(packets_->size(), std::size_t{kFrames}) << "ffmpeg sent no stream";
  expectDecodes(record(0), kFrames);
}

TEST_F(FfmpegStream, PacketsBeforeTheFirstSequenceParameterSetLeaveNoTrace) {
  ASSERT_GT(packets_->size(), std::size_t{kFrames}) << "ffmpeg sent no stream";
  // Join the stream at its third picture: what arrives first are predicted
  // slices that need the parameter sets and picture already gone by.
  std::size_t from = 0;
  for (int pictures = 0; from < packets_->size(); ++from) {
    if (from > 0 && rtpTimestamp((*packets_)[from]) != rtpTimestamp((*packets_)[from - 1]) && ++pictures == 2) break;
  }
  ASSERT_LT(from, packets_->size());
  EXPECT_NE((*packets_)[from][12] & 0x1F, 24) << "the feed must not start at a parameter set";
  expectDecodes(record(from), kFrames - kIntraPeriod);
}

}  // namespace
