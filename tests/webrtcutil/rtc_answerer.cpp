// A stand-in for the back end's WebRTC endpoint, for end-to-end tests and the
// benchmark: it receives a camera's H.264 RTP on a loopback UDP port, answers
// offers read from standard input with the webrtcutil module, and writes
// every received packet to the latest offer's track.
//
// Standard input, one command a line:
//   offer <type> <base64 SDP>   -> "answer <base64 SDP>" and "took <microseconds>",
//                                  or "error <message>: <cause>"
//   stats                       -> "stats received=<n> written=<n> refused=<n> live=<n> cpu_us=<n>"
//                                  (cpu_us: CPU time of the whole process so far)
//   close                       -> closes the latest peer connection
//   quit
// Standard output also carries the ICE state lines of every peer connection,
// and "listener closed" once the camera's UDP socket was closed by one of them.
//
// Usage: rtc_answerer <udp port, 0 for any> [--fanout]
//   --fanout writes each packet to every open peer connection's track
//   instead of the latest one only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/base64.hpp"
#include "backend/webrtcutil/webrtc.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace {

std::string encodeBase64(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    auto n = (std::uint32_t{static_cast<unsigned char>(in[i])} << 16) |
             (std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) | static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(n >> k) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

struct Viewer {
  std::shared_ptr<webrtcutil::RtcPeerConnection> pc;
  std::shared_ptr<webrtcutil::RtcVideoTrack> track;
};

struct Camera {
  int fd = -1;
  std::atomic<bool> listenerClosed{false};
  std::mutex m;
  std::shared_ptr<webrtcutil::RtcVideoTrack> latest;  // (m)
  std::vector<Viewer> all;                            // (m), for --fanout
  bool fanout = false;
  std::atomic<std::uint64_t> received{0}, written{0}, refused{0};

  void closeListener() {
    if (!listenerClosed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }

  void receive() {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || listenerClosed) break;
      ++received;
      std::vector<std::shared_ptr<webrtcutil::RtcVideoTrack>> targets;
      {
        std::lock_guard lock(m);
        if (fanout) {
          for (auto& v : all) {
            if (!v.pc->IsClosed()) targets.push_back(v.track);
          }
        } else if (latest) {
          targets.push_back(latest);
        }
      }
      for (auto& t : targets) {
        auto st = t->WriteRTP(std::span(buf.data(), static_cast<size_t>(n)));
        if (st) {
          ++written;
        } else {
          ++refused;
        }
      }
    }
    base::log::out("listener closed");
  }

  // The endpoint's sequence, with its error texts.
  void offer(webrtcutil::SdpType type, std::string sdp) {
    auto started = std::chrono::steady_clock::now();
    auto fail = [](std::string_view what, const base::Error& e) {
      base::log::out(base::cat("error ", what, ": ", e.text()));
    };
    auto pc = webrtcutil::CreatePeerConnection();
    if (!pc) return fail("Error creating connection", pc.error());
    auto track = webrtcutil::AddVideoTrack(**pc);
    if (!track) return fail("Error with RTC video", track.error());
    {
      std::lock_guard lock(m);
      latest = *track;
      all.push_back(Viewer{*pc, *track});
    }
    webrtcutil::PeerConnectionState(**pc, [this] { closeListener(); });
    if (auto st = (*pc)->SetRemoteDescription({type, std::move(sdp)}); !st) {
      return fail("Error with RTC offer", st.error());
    }
    auto answer = (*pc)->CreateAnswer();
    if (!answer) return fail("Error with RTC answer", answer.error());
    auto gathered = (*pc)->GatheringComplete();
    if (auto st = (*pc)->SetLocalDescription(*answer); !st) return fail("Error with RTC local", st.error());
    gathered.Wait();
    auto local = (*pc)->LocalDescription();
    if (!local) return fail("Error with RTC sdp", local.error());
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    base::log::out(base::cat("answer ", encodeBase64(local->sdp)));
    base::log::out(base::cat("took ", took.count()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    base::log::err("usage: rtc_answerer <udp port> [--fanout]");
    return 2;
  }
  Camera cam;
  cam.fanout = argc > 2 && std::string_view(argv[2]) == "--fanout";
  if (auto st = webrtcutil::Init(); !st) base::log::fatal(base::cat("init: ", st.error().text()));

  cam.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int rcvbuf = 4 << 20;
  ::setsockopt(cam.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(cam.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) base::log::fatal("cannot bind");
  socklen_t len = sizeof addr;
  ::getsockname(cam.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  base::log::out(base::cat("listening ", ntohs(addr.sin_port)));
  std::thread receiver([&] { cam.receive(); });
  receiver.detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("offer ")) {
      std::string_view rest = std::string_view(line).substr(6);
      size_t sp = rest.find(' ');
      auto type = webrtcutil::ParseSdpType(rest.substr(0, sp));
      auto sdp = common::decodeBase64(sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1));
      if (!type || !sdp) {
        base::log::out("error Error reading input");
        continue;
      }
      cam.offer(*type, std::move(*sdp));
    } else if (line == "stats") {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      long long cpuUs =
          (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
      base::log::out(base::cat("stats received=", cam.received.load(), " written=", cam.written.load(), " refused=",
                               cam.refused.load(), " live=", webrtcutil::LivePipelines(), " cpu_us=", cpuUs));
    } else if (line == "close") {
      std::lock_guard lock(cam.m);
      if (!cam.all.empty()) (void)cam.all.back().pc->Close();
    } else if (line == "quit") {
      break;
    }
  }
  std::_Exit(0);
}
