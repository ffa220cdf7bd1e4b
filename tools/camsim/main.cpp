// camsim: a camera simulator for trying the back end without a camera. It
// sends Motion JPEG (RFC 2435), H.264 (RFC 6184) or the stereo JPEG-pair
// stream over RTP/UDP to a loopback address, paced or as fast as possible,
// and can drop, duplicate and reorder packets and switch stream kind mid-run.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "tools/camsim/destination.hpp"
#include "tools/camsim/packetizer.hpp"
#include "tools/camsim/pattern.hpp"

namespace {

using namespace camsim;
using Bytes = std::vector<std::uint8_t>;

// The three stream kinds; each has its own source frames and its own payload type and SSRC
// defaults, chosen in streamFor.
enum class Kind { mjpeg, h264, stereo };

constexpr std::string_view kUsage = R"(usage: camsim [options]
  --dest HOST:PORT          loopback destination (default 127.0.0.1:5004; IPv6 as [::1]:PORT)
  --kind mjpeg|h264|stereo  stream kind (default mjpeg)
  --then KIND --after N     switch to KIND after N frames
  --fps N                   frames per second, 0 = as fast as possible (default 30)
  --frames N                stop after N frames
  --duration S              stop after S seconds (without --frames or --duration: until interrupted)
  --jpeg FILE               JPEG image to send, repeatable, cycled (default: a generated pattern)
  --left FILE --right FILE  stereo pair, repeatable, cycled (default: a generated pattern)
  --h264 FILE               Annex-B H.264 file, access units cycled (needed for h264)
  --size WxH                pattern size (default 640x480)
  --quality N               pattern JPEG quality 1-100 (default 80)
  --subsampling 420|422     pattern chroma subsampling (default 420)
  --restart N               pattern restart interval in MCUs (default 0: none)
  --q N                     RFC 2435 Q: 1-99 tables derived by the receiver, 128-255 in-band (default 255)
  --tables-once             with Q 128-254 send the tables only with the first frame
  --onvif                   add the ONVIF JPEG header extension (always above 2040 pixels)
  --max-payload N           largest RTP payload in bytes (default 1400)
  --pt N                    payload type (default 26 for mjpeg, 96 for h264 and stereo)
  --ssrc N                  SSRC (default 0x4A504547 mjpeg, 0x48323634 h264, 0x505258 stereo)
  --seq N                   first sequence number (default: drawn from the seed)
  --drop P                  probability of dropping a packet (0-1)
  --duplicate P             probability of sending a packet twice
  --reorder P               probability of sending a packet after the next one
  --seed N                  random seed (default 1)
)";

// Command-line settings, filled by parse and read by Sender and the send loop for the whole run.
// An optional field that is empty means the option was not given: an absent payloadType, ssrc or
// seq leaves the per-kind default or a seeded random value in place.
struct Options {
  std::string dest = "127.0.0.1:5004";
  Kind kind = Kind::mjpeg;
  std::optional<Kind> then;
  // Number of frames sent before switching to then; it is read only when then is set.
  std::uint64_t after = 0;
  double fps = 30;
  std::optional<std::uint64_t> frames;
  std::optional<double> duration;
  std::vector<std::string> jpegFiles, leftFiles, rightFiles;
  std::string h264File;
  int width = 640, height = 480, quality = 80, restart = 0;
  Subsampling subsampling = Subsampling::k420;
  JpegOptions jpeg;
  std::optional<std::uint8_t> payloadType;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> seq;
  double drop = 0, duplicate = 0, reorder = 0;
  std::uint32_t seed = 1;
};

// Set by the SIGINT and SIGTERM handlers and polled once per frame. An interrupt therefore ends
// the run after the current frame, and the held packet is still flushed and the summary still
// printed.
std::atomic<bool> interrupted{false};

// Never returns: it exits with status 2, which is why kindOf can end without a return after
// calling it.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "camsim: %s\n%s", message.c_str(), kUsage.data());
  std::exit(2);
}

// Parses a decimal or 0x-prefixed hex unsigned value, requires the whole text to be consumed and
// caps it at max. "0x1F" gives 31, while "", "0x", "12a" and a value that overflows uint64 all end
// in usageError.
std::uint64_t number(const std::string& option, const std::string& text, std::uint64_t max) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
  if (first == last || ec != std::errc() || end != last || v > max) {
    usageError(base::cat(option, " wants a number up to ", max, ", not \"", text, "\""));
  }
  return v;
}

// Same whole-text rule, but for a non-negative decimal value up to max, with no hex form; "0.25"
// passes and "-0.5" fails. The max shown in the message is truncated to an integer.
double fraction(const std::string& option, const std::string& text, double max) {
  const char* last = text.data() + text.size();
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), last, v);
  if (text.empty() || ec != std::errc() || end != last || v < 0 || v > max) {
    usageError(base::cat(option, " wants a number from 0 to ", static_cast<std::uint64_t>(max), ", not \"", text, "\""));
  }
  return v;
}

Kind kindOf(const std::string& text) {
  if (text == "mjpeg") return Kind::mjpeg;
  if (text == "h264") return Kind::h264;
  if (text == "stereo") return Kind::stereo;
  usageError("stream kind must be mjpeg, h264 or stereo, not \"" + text + "\"");
}

std::string_view nameOf(Kind kind) {
  switch (kind) {
    case Kind::mjpeg: return "mjpeg";
    case Kind::h264: return "h264";
    case Kind::stereo: return "stereo";
  }
  return "";
}

// Walks argv once, and value() consumes the next argument, so an option given last without its
// value is an error. A repeated scalar option keeps its last value, while --jpeg, --left and
// --right accumulate in order.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(a + " wants a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    } else if (a == "--dest") {
      o.dest = value();
    } else if (a == "--kind") {
      o.kind = kindOf(value());
    } else if (a == "--then") {
      o.then = kindOf(value());
    } else if (a == "--after") {
      o.after = number(a, value(), UINT64_MAX);
    } else if (a == "--fps") {
      o.fps = fraction(a, value(), 100000);
    } else if (a == "--frames") {
      o.frames = number(a, value(), UINT64_MAX);
    } else if (a == "--duration") {
      o.duration = fraction(a, value(), 1e9);
    } else if (a == "--jpeg") {
      o.jpegFiles.push_back(value());
    } else if (a == "--left") {
      o.leftFiles.push_back(value());
    } else if (a == "--right") {
      o.rightFiles.push_back(value());
    } else if (a == "--h264") {
      o.h264File = value();
    } else if (a == "--size") {
      // For "640x480" the text is split at the first x and each side goes through number, so an
      // empty side such as "640x" fails; zero sizes are rejected next.
      const std::string v = value();
      const auto x = v.find('x');
      if (x == std::string::npos) usageError("--size wants WxH, not \"" + v + "\"");
      o.width = static_cast<int>(number(a, v.substr(0, x), 65535));
      o.height = static_cast<int>(number(a, v.substr(x + 1), 65535));
      if (o.width == 0 || o.height == 0) usageError("--size wants a picture that is not empty");
    } else if (a == "--quality") {
      o.quality = static_cast<int>(number(a, value(), 100));
    } else if (a == "--subsampling") {
      const std::string v = value();
      if (v != "420" && v != "422") usageError("--subsampling wants 420 or 422");
      o.subsampling = v == "422" ? Subsampling::k422 : Subsampling::k420;
    } else if (a == "--restart") {
      o.restart = static_cast<int>(number(a, value(), 65535));
    } else if (a == "--q") {
      // Any value from 0 to 255 is accepted here; reserved Q values are rejected by the packetizer
      // when the first frame is built.
      o.jpeg.q = static_cast<std::uint8_t>(number(a, value(), 255));
    } else if (a == "--tables-once") {
      o.jpeg.tablesOnce = true;
    } else if (a == "--onvif") {
      o.jpeg.onvif = true;
    } else if (a == "--max-payload") {
      // This limit is also passed as the payload limit for stereo and H.264 packets.
      o.jpeg.maxPayload = static_cast<std::size_t>(number(a, value(), 65000));
      if (o.jpeg.maxPayload < 64) usageError("--max-payload wants at least 64");
    } else if (a == "--pt") {
      o.payloadType = static_cast<std::uint8_t>(number(a, value(), 127));
    } else if (a == "--ssrc") {
      o.ssrc = static_cast<std::uint32_t>(number(a, value(), UINT32_MAX));
    } else if (a == "--seq") {
      o.seq = static_cast<std::uint16_t>(number(a, value(), 65535));
    } else if (a == "--drop") {
      o.drop = fraction(a, value(), 1);
    } else if (a == "--duplicate") {
      o.duplicate = fraction(a, value(), 1);
    } else if (a == "--reorder") {
      o.reorder = fraction(a, value(), 1);
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint32_t>(number(a, value(), UINT32_MAX));
    } else {
      usageError("unknown option " + a);
    }
  }
  // These checks run after the loop, so option order does not matter: --after may come before or
  // after --then.
  if (o.then && o.after == 0) usageError("--then wants --after N (frames before the switch)");
  if (o.leftFiles.size() != o.rightFiles.size()) usageError("--left and --right come in pairs");
  return o;
}

// Reads the whole file as bytes; an empty file gives an empty vector, not an error.
base::Result<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("cannot open " + path);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

// Ends the process on a read failure, so all sources are complete before any packet is sent.
Bytes mustRead(const std::string& path) {
  auto data = readFile(path);
  if (!data) base::log::fatal("camsim: " + data.error().text());
  return std::move(*data);
}

// Sends datagrams with the requested impairments and counts what it did.
class Sender {
 public:
  // options_ holds a reference, so the Options must outlive the Sender, which main's o does.
  // Seeding from --seed makes the impairments repeat between runs with the same seed, along with
  // main's drawn sequence number and timestamp.
  Sender(int fd, const sockaddr_storage& to, const Options& o) : fd_(fd), to_(to), options_(o), random_(o.seed) {}

  // For each packet the drop decision comes first, then the chance of holding it back; otherwise
  // it is sent, maybe twice, and any held packet is released right behind it. Only one packet is
  // held at a time, so if A is held from A, B, C, the wire order is B, A, C. A dropped packet does
  // not release the held one, which then waits for the next packet sent, even one in a later
  // frame.
  void send(const std::vector<Datagram>& packets) {
    for (const Datagram& d : packets) {
      if (chance(options_.drop)) {
        ++dropped_;
        continue;
      }
      if (!held_ && chance(options_.reorder)) {
        held_ = d;
        ++reordered_;
        continue;
      }
      put(d);
      if (chance(options_.duplicate)) {
        put(d);
        ++duplicated_;
      }
      flushHeld();
    }
  }

  // Called by main after the loop, so a packet held back in the last frame is still sent.
  void flushHeld() {
    if (held_) {
      put(*held_);
      held_.reset();
    }
  }

  // Exposes the generator so main draws its first sequence number and timestamp from the same
  // seeded sequence.
  std::mt19937& random() { return random_; }
  std::uint64_t sent() const { return sent_; }
  std::string summary() const {
    return base::cat("dropped ", dropped_, ", duplicated ", duplicated_, ", reordered ", reordered_);
  }

 private:
  // With p at 0 no number is drawn, so an impairment left off does not shift the random sequence;
  // each one that is enabled uses a draw per packet it is checked for.
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  void put(const Datagram& d) {
    const socklen_t len = to_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), len) < 0) {
      // A receiver that is not there yet (ECONNREFUSED) is no reason to stop a simulator.
      if (errno != ECONNREFUSED) base::log::err(base::cat("camsim: send failed: ", std::strerror(errno)));
    } else {
      // Counts datagrams actually accepted by sendto, duplicates and released held packets
      // included; this is the packet count in the final summary.
      ++sent_;
    }
  }

  int fd_;
  sockaddr_storage to_;
  const Options& options_;
  std::mt19937 random_;
  std::optional<Datagram> held_;
  std::uint64_t sent_ = 0, dropped_ = 0, duplicated_ = 0, reordered_ = 0;
};

// The frames each stream kind sends, loaded or generated once and cycled.
struct Sources {
  std::vector<Bytes> jpegs;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  Bytes h264;
  std::vector<AccessUnit> accessUnits;
};

// Encodes count pattern frames, using pattern index f + shift for frame f; a JPEG encoding failure
// ends the process.
std::vector<Bytes> patternJpegs(const Options& o, int count, int shift) {
  std::vector<Bytes> out;
  for (int f = 0; f < count; ++f) {
    auto rgb = PatternRgb(o.width, o.height, f + shift);
    auto jpeg = EncodeJpeg(rgb, o.width, o.height, o.quality, o.subsampling, o.restart);
    if (!jpeg) base::log::fatal("camsim: " + jpeg.error().text());
    out.push_back(std::move(*jpeg));
  }
  return out;
}

// Fills the sources of one kind unless they are already filled, so calling it for both --kind and
// --then with the same kind loads them once. Given files take precedence over generated patterns.
void load(Kind kind, const Options& o, Sources& s) {
  constexpr int kPatternFrames = 30;
  switch (kind) {
    case Kind::mjpeg:
      if (!s.jpegs.empty()) return;
      for (const auto& f : o.jpegFiles) s.jpegs.push_back(mustRead(f));
      if (s.jpegs.empty()) s.jpegs = patternJpegs(o, kPatternFrames, 0);
      return;
    case Kind::stereo:
      if (!s.pairs.empty()) return;
      for (std::size_t i = 0; i < o.leftFiles.size(); ++i) {
        s.pairs.emplace_back(mustRead(o.leftFiles[i]), mustRead(o.rightFiles[i]));
      }
      if (s.pairs.empty()) {
        auto left = patternJpegs(o, kPatternFrames, 0);
        auto right = patternJpegs(o, kPatternFrames, 8);
        for (int f = 0; f < kPatternFrames; ++f) s.pairs.emplace_back(std::move(left[f]), std::move(right[f]));
      }
      return;
    case Kind::h264:
      if (!s.accessUnits.empty()) return;
      // H.264 has no generated fallback, so a missing --h264 is a usage error even when h264 is
      // only the --then kind.
      if (o.h264File.empty()) usageError("h264 needs --h264 FILE (an Annex-B byte stream)");
      s.h264 = mustRead(o.h264File);
      s.accessUnits = GroupAccessUnits(SplitAnnexB(s.h264));
      if (s.accessUnits.empty()) base::log::fatal("camsim: no NAL units in " + o.h264File);
      return;
  }
}

// Starts from the per-kind payload type and SSRC, then applies --pt and --ssrc. These overrides
// apply to whichever kind is active, including after a switch.
RtpStream streamFor(Kind kind, const Options& o) {
  RtpStream s;
  switch (kind) {
    case Kind::mjpeg:
      s.payloadType = kMjpegPayloadType;
      s.ssrc = 0x4A504547;  // "JPEG"
      break;
    case Kind::h264:
      s.payloadType = kH264PayloadType;
      s.ssrc = 0x48323634;  // "H264"
      break;
    case Kind::stereo:
      s.payloadType = kStereoPayloadType;
      s.ssrc = kStereoSsrc;
      break;
  }
  if (o.payloadType) s.payloadType = *o.payloadType;
  if (o.ssrc) s.ssrc = *o.ssrc;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Checked before loading sources or opening a socket, so a non-loopback destination fails at
  // once with status 2.
  auto to = LoopbackDestination(o.dest);
  if (!to) {
    std::fprintf(stderr, "camsim: %s\n", to.error().text().c_str());
    return 2;
  }

  Sources sources;
  // Both kinds are loaded up front, so a --then switch does not stall the paced stream while
  // frames are read or encoded.
  load(o.kind, o, sources);
  if (o.then) load(*o.then, o, sources);

  const int fd = socket(to->ss_family, SOCK_DGRAM, 0);
  if (fd < 0) base::log::fatal(base::cat("camsim: socket: ", std::strerror(errno)));
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  Sender sender(fd, *to, o);
  // Drawn before the timestamp, so this order is part of what a seed reproduces. Giving --seq
  // skips this draw, so the timestamp then takes the first draw instead.
  const std::uint16_t firstSeq = o.seq ? *o.seq : static_cast<std::uint16_t>(sender.random()() & 0xFFFF);
  auto timestamp = static_cast<std::uint32_t>(sender.random()());
  // Timestamp step on the 90 kHz RTP clock: 30 fps gives 3000, 25 fps gives 3600 and 7 fps gives
  // 12857 after truncation. Unpaced runs advance by 3000, as if at 30 fps.
  const auto tick = static_cast<std::uint32_t>(o.fps > 0 ? 90000.0 / o.fps : 3000.0);
  // Lives across frames because it remembers whether the quantization tables have already been
  // sent for --tables-once.
  JpegPacketizer jpegPacketizer(o.jpeg);

  Kind kind = o.kind;
  RtpStream stream = streamFor(kind, o);
  stream.nextSequence = firstSeq;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t frame = 0;
  std::uint64_t kindFrame = 0;  // frames of the current kind, to cycle its sources

  while (!interrupted) {
    if (o.frames && frame >= *o.frames) break;
    // Frame n is due n/fps seconds after the start; unpaced, it is due now.
    const double due = o.fps > 0 ? static_cast<double>(frame) / o.fps
                                 : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // When paced, due is frame/fps, so --duration 2 at 30 fps stops after 60 frames however long
    // they took; unpaced, due is the elapsed wall time.
    if (o.duration && due >= *o.duration) break;
    if (o.fps > 0) {
      // Sleeps until an absolute time measured from start, so a slow frame does not push later
      // frames back.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(due)));
    }
    // The switch happens once, before sending frame number after, so --after 100 sends frames 0 to
    // 99 as the first kind. Switching to the kind already running changes nothing.
    if (o.then && frame == o.after && kind != *o.then) {
      kind = *o.then;
      const std::uint16_t seq = stream.nextSequence;
      stream = streamFor(kind, o);
      stream.nextSequence = seq;  // one camera, one sequence
      kindFrame = 0;
    }

    std::vector<Datagram> packets;
    switch (kind) {
      case Kind::mjpeg: {
        // kindFrame modulo the source count cycles through the files. Each frame gets its own RTP
        // timestamp, and all of that frame's packets share it.
        auto made = jpegPacketizer.packetize(sources.jpegs[kindFrame % sources.jpegs.size()], stream, timestamp);
        if (!made) base::log::fatal("camsim: " + made.error().text());
        packets = std::move(*made);
        break;
      }
      case Kind::stereo: {
        const auto& [left, right] = sources.pairs[kindFrame % sources.pairs.size()];
        packets = PacketizeStereo(left, right, stream, timestamp, o.jpeg.maxPayload);
        break;
      }
      case Kind::h264:
        // One access unit is sent per frame, so a file of N access units repeats every N frames.
        packets = PacketizeH264(sources.accessUnits[kindFrame % sources.accessUnits.size()], stream, timestamp,
                                o.jpeg.maxPayload);
        break;
    }
    sender.send(packets);
    ++frame;
    ++kindFrame;
    timestamp += tick;
  }
  sender.flushHeld();
  close(fd);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string kinds(nameOf(o.kind));
  // The second kind is named only if the loop got past the switch point.
  if (o.then && frame > o.after) kinds += base::cat(" then ", nameOf(*o.then));
  base::log::out(base::cat("camsim: sent ", frame, " frames (", kinds, ") in ", sender.sent(), " packets to ", o.dest,
                           " in ", static_cast<std::uint64_t>(seconds * 1000), " ms; ", sender.summary()));
  return 0;
}
