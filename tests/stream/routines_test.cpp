// The stream routines, fed over real UDP on loopback: loss skipping, codec
// swaps, stereo reassembly, the H.264 pass-through and the recorder
// hand-off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "backend/recorder/recorder.hpp"
#include "backend/stream/connection.hpp"
#include "backend/stream/frame.hpp"
#include "backend/stream/routines.hpp"
#include "testutil/capture.hpp"
#include "testutil/udp.hpp"
#include "tools/camsim/packetizer.hpp"
#include "tools/camsim/pattern.hpp"

namespace {

using namespace std::chrono_literals;
using camsim::Datagram;
using stream::StreamType;
using testutil::Capture;

// A connection whose stream task runs for the life of the object.
class Rig {
 public:
  // Opens a connection on the port chosen at member initialisation and runs its stream task on a
  // thread. The thread captures its own copy of the shared pointer, so the connection stays alive
  // while the task runs. A failed open throws with the error's text before any thread exists.
  Rig() {
    auto c = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
    if (!c) throw std::runtime_error(c.error().text());
    conn = *c;
    task = std::thread([c = conn] { stream::StartStream(c); });
  }
  // Tests may call stop() themselves first. Here the second call still closes the connection, but
  // it skips the join because the thread is no longer joinable.
  ~Rig() { stop(); }
  void stop() {
    // Closing the connection is what ends StartStream (see StopEndsTheTaskPromptly in the stream
    // task tests), so it must come before the join.
    conn->Close();
    if (task.joinable()) task.join();
  }
  // Datagrams go to the rig's port one by one, in vector order.
  void send(const std::vector<Datagram>& packets) const {
    for (const auto& p : packets) sender.send(port, p);
  }
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 3s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts as success.
    return p();
  }

  // Declared before conn, so the port already has its value when the constructor body opens the
  // connection on it.
  std::uint16_t port = testutil::freeUdpPort();
  std::shared_ptr<stream::PraxenConnection> conn;
  std::thread task;
  testutil::UdpSender sender;
};

// A 64x48 test pattern for the given frame number, JPEG-encoded at quality 80 with 4:2:0
// subsampling; an encoder error becomes an exception.
std::vector<std::uint8_t> testJpeg(int frame) {
  auto rgb = camsim::PatternRgb(64, 48, frame);
  auto jpeg = camsim::EncodeJpeg(rgb, 64, 48, 80, camsim::Subsampling::k420);
  if (!jpeg) throw std::runtime_error(jpeg.error().text());
  return *jpeg;
}

// The packets of one small image cut into three, with the given sequence
// numbers.
std::vector<Datagram> jpegFrame(int frame, std::array<std::uint16_t, 3> seqs, std::uint32_t ssrc = 1234) {
  // The cut points depend on the encoded size, so the payload limit is searched for rather than
  // fixed.
  auto jpeg = testJpeg(frame);
  // The largest payload size that still cuts the frame into three packets.
  std::optional<std::vector<Datagram>> packets;
  // Starts at the whole image size, where the image fits one packet, and shrinks the limit one
  // byte at a time. The first size that gives exactly three packets wins; the search gives up once
  // the limit reaches 150.
  for (std::size_t max = jpeg.size(); max > 150 && !packets; --max) {
    // A fresh stream for every attempt, so each try packetizes from the same starting state. The
    // third argument is frame * 3000, e.g. 6000 for frame 2.
    camsim::RtpStream s{camsim::kMjpegPayloadType, ssrc, 0};
    camsim::JpegPacketizer three(camsim::JpegOptions{.q = 255, .maxPayload = max});
    auto p = three.packetize(jpeg, s, static_cast<std::uint32_t>(frame) * 3000);
    if (p && p->size() == 3) packets = std::move(*p);
  }
  if (!packets) throw std::runtime_error("cannot cut the image into three packets");
  // Bytes 2 and 3 of an RTP header hold the sequence number, big-endian. For example, 65535
  // becomes 0xFF 0xFF and 258 becomes 0x01 0x02.
  for (std::size_t i = 0; i < 3; ++i) {
    (*packets)[i][2] = static_cast<std::uint8_t>(seqs[i] >> 8);
    (*packets)[i][3] = static_cast<std::uint8_t>(seqs[i]);
  }
  return *packets;
}

// Builds a header-only RTP datagram with the given payload type, sequence number, SSRC and marker
// bit.
Datagram packet(std::uint8_t pt, std::uint16_t seq, std::uint32_t ssrc, bool marker = false) {
  return testutil::rtpPacket(pt, seq, ssrc, marker);
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each JPEG starts with the FF D8 start-of-image marker, so counting that pair counts the recorded
// images.
int countImages(const std::string& bytes) { return Capture::count(bytes, "\xFF\xD8"); }

// Records the connection's images to a file, so that every published image
// can be counted afterwards.
struct MjpegRecording {
  // Each object gets its own file, made unique by the process id and a per-process counter. The
  // recorder is opened before the flag is set.
  explicit MjpegRecording(stream::PraxenConnection& c) : conn(c) {
    path = std::filesystem::path(::testing::TempDir()) / ("routine-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter++) + ".mjpeg");
    EXPECT_TRUE(conn.FileRecorder->Start(path.string(), "MJPEG", 30, 1600, 1200));
    conn.RecordingFlag.store(true);
  }
  ~MjpegRecording() { std::filesystem::remove(path); }
  // Re-reads the file on every call, so polling sees images as the recorder appends them.
  std::string bytes() { return readFile(path); }
  stream::PraxenConnection& conn;
  std::filesystem::path path;
  static inline int counter = 0;
};

struct SequenceCase {
  const char* name;
  std::vector<std::vector<Datagram>> traffic;  // sent in order, then a final frame
  std::uint16_t finalSeq;                     // first sequence number of the final frame
  int images;                                 // images published, the final one included
  // Number of loss lines expected on stderr.
  int lossLines;
};
// gtest prints the case by its name instead of dumping its datagrams.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class MjpegSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(MjpegSequences, LossSkipsToTheNextFrame) {
  const auto& c = GetParam();
  // Both captures start before the rig, so everything the stream task prints lands in them.
  Capture err(STDERR_FILENO);
  Capture out(STDOUT_FILENO);
  Rig rig;
  MjpegRecording rec(*rig.conn);
  for (const auto& burst : c.traffic) rig.send(burst);
  // The final frame takes the three sequence numbers after finalSeq. Its arrival gives the wait
  // below a known end, and it counts among the expected images.
  auto last = jpegFrame(99, {c.finalSeq, static_cast<std::uint16_t>(c.finalSeq + 1), static_cast<std::uint16_t>(c.finalSeq + 2)});
  rig.send(last);
  // Waits for at least the expected count; on failure the message shows how many images were
  // found.
  ASSERT_TRUE(Rig::eventually([&] { return countImages(rec.bytes()) >= c.images; })) << countImages(rec.bytes());
  // Extra time for any surplus image to reach the file, so the exact comparison below can catch
  // it.
  std::this_thread::sleep_for(50ms);
  // Stopping first ends the task, so its exit lines are printed before the captures are read.
  rig.stop();
  EXPECT_EQ(countImages(rec.bytes()), c.images);
  std::string errText = err.finish();
  // The leading space matches the text after the time prefix that each loss line carries.
  EXPECT_EQ(Capture::count(errText, " Packet drop has occurred. Skipping to next frame\n"), c.lossLines) << errText;
  std::string outText = out.finish();
  // None of these sequences may leave the MJPEG routine.
  EXPECT_EQ(outText.find("Codec swapped"), std::string::npos) << outText;
  // The general exit line must come first, directly followed by the MJPEG one.
  EXPECT_NE(outText.find("[Stream] Routine exiting cleanly.\n[Stream] MJPEG Routine exiting cleanly.\n"), std::string::npos);
}

// Picks packets by index, in the order given; e.g. {0, 1} drops a frame's last packet.
std::vector<Datagram> only(std::vector<Datagram> frame, std::initializer_list<int> keep) {
  std::vector<Datagram> out;
  for (int k : keep) out.push_back(frame[static_cast<size_t>(k)]);
  return out;
}

// In the wrap case, 65535 is followed by 0 and counts as the next number, so frames 1, 2 and the
// final frame make three images with no loss line. In the first case, frames 3 and final are the
// only two images.
INSTANTIATE_TEST_SUITE_P(
    Cases, MjpegSequences,
    ::testing::Values(
        // 100, 101, (102 lost: the last packet of frame 1), 103: frame 2 is skipped as well.
        SequenceCase{"LastPacketLostCostsTwoImages",
                     {only(jpegFrame(1, {100, 101, 102}), {0, 1}), jpegFrame(2, {103, 104, 105}), jpegFrame(3, {106, 107, 108})},
                     109, 2, 1},
        SequenceCase{"SequenceWrapsWithoutLoss", {jpegFrame(1, {65534, 65535, 0}), jpegFrame(2, {1, 2, 3})}, 4, 3, 0},
        SequenceCase{"DuplicateCountsAsLoss",
                     {[] {
                        // The second copy of sequence number 11 is seen while frame 1 is still
                        // open.
                        auto f = jpegFrame(1, {10, 11, 12});
                        // Only frame 1 is lost here: frame 2 and the final frame are the two
                        // images, with one loss line.
                        return std::vector<Datagram>{f[0], f[1], f[1], f[2]};
                      }(),
                      jpegFrame(2, {13, 14, 15})},
                     16, 2, 1},
        SequenceCase{"OtherPayloadTypesLeaveTheSequenceAlone",
                     {[] {
                        // A packet of payload type 97 with an unrelated sequence number, and a
                        // 3-byte datagram that is not RTP, sit between the JPEG packets.
                        auto f = jpegFrame(1, {20, 21, 22});
                        // Neither breaks the run 20, 21, 22. Frame 1 and the final frame are
                        // published with no loss line.
                        return std::vector<Datagram>{f[0], packet(97, 500, 1234), f[1], {1, 2, 3}, f[2]};
                      }()},
                     23, 2, 0},
        SequenceCase{"H264PacketWhileSkippingIsDiscarded",
                     {only(jpegFrame(1, {30, 31, 32}), {0, 1}),
                      [] {
                        // Frame 1 lacks its last packet, so the gap is seen at 33. An H.264 packet
                        // then arrives while frame 2 is being skipped.
                        auto f = jpegFrame(2, {33, 34, 35});
                        // The H.264 packet is dropped without a codec swap (checked by the stdout
                        // assertion). Frame 2 is lost as well, leaving the final frame as the only
                        // image.
                        return std::vector<Datagram>{f[0], packet(96, 7, 1234), f[1], f[2]};
                      }()},
                     36, 1, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MjpegRoutine, LossLineGoesToStderrWithTheTimePrefix) {
  Capture err(STDERR_FILENO);
  Rig rig;
  auto f = jpegFrame(1, {1, 2, 3});
  // Sequence number 2 is missing between 1 and 3.
  rig.send({f[0], f[2]});
  ASSERT_TRUE(err.waitFor("Packet drop has occurred"));
  rig.stop();
  std::string text = err.finish();
  // The line must start with a date and time in the form YYYY/MM/DD HH:MM:SS.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Packet drop has occurred\. Skipping to next frame\n)")))
      << text;
}

TEST(MjpegRoutine, ImagesArePublishedAlsoWhenTheRecorderRefuses) {
  Rig rig;
  // The recorder was never started, yet the image must still become the latest frame.
  rig.conn->RecordingFlag.store(true);  // set, but no recording open
  rig.send(jpegFrame(1, {1, 2, 3}));
  ASSERT_TRUE(Rig::eventually([&] { return !rig.conn->latestFrame().empty(); }));
  auto img = rig.conn->latestFrame().bytes();
  ASSERT_GE(img.size(), 4u);
  // The published image is whole: it starts with the FF D8 marker and ends with the FF D9
  // end-of-image marker.
  EXPECT_EQ(img[0], 0xFF);
  EXPECT_EQ(img[1], 0xD8);
  EXPECT_EQ(img[img.size() - 2], 0xFF);
  EXPECT_EQ(img[img.size() - 1], 0xD9);
}

TEST(MjpegRoutine, ImagesReachTheRecorderOnlyWhileTheFlagIsSet) {
  Rig rig;
  // MjpegRecording sets the flag; the next line clears it again so that frame 1 is not recorded.
  MjpegRecording rec(*rig.conn);
  rig.conn->RecordingFlag.store(false);
  rig.send(jpegFrame(1, {1, 2, 3}));
  // Waiting for frame 1 to be published makes sure it was handled while the flag was still clear.
  ASSERT_TRUE(Rig::eventually([&] { return !rig.conn->latestFrame().empty(); }));
  rig.conn->RecordingFlag.store(true);
  rig.send(jpegFrame(2, {4, 5, 6}));
  // Exactly one image in the file means frame 1 stayed out and frame 2 went in.
  ASSERT_TRUE(Rig::eventually([&] { return countImages(rec.bytes()) == 1; }));
  // What was recorded is exactly the published image.
  auto latest = rig.conn->latestFrame().bytes();
  // The file holds nothing but the image's bytes, identical to the published frame.
  EXPECT_EQ(rec.bytes(), std::string(latest.begin(), latest.end()));
}

struct SwapCase {
  const char* name;
  std::vector<Datagram> packets;
  StreamType finalType;
  // Each notice must appear after the previous one in stdout.
  std::vector<const char*> notices;  // in order
  // Whether the stereo routine's sync line must appear at all.
  bool zyraEverStarted;
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class CodecSwaps : public ::testing::TestWithParam<SwapCase> {};

TEST_P(CodecSwaps, ReturnToTheScannerWithTheRightNotice) {
  const auto& c = GetParam();
  Capture out(STDOUT_FILENO);
  Rig rig;
  for (const auto& p : c.packets) {
    rig.send({p});
    // The routine has to see each packet before the next one arrives.
    std::this_thread::sleep_for(10ms);  // let each packet be handled before the next
  }
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->Type.load() == c.finalType; }));
  // Extra time for a late swap to show up before the final checks.
  std::this_thread::sleep_for(50ms);
  rig.stop();
  std::string text = out.finish();
  size_t pos = 0;
  for (const char* notice : c.notices) {
    // Each search starts where the previous notice was found, which enforces their order.
    pos = text.find(notice, pos);
    ASSERT_NE(pos, std::string::npos) << notice << "\n" << text;
  }
  // The sync line must appear exactly when the case expects the stereo routine to have started.
  EXPECT_EQ(text.find("[Scanner] ZYRA Sync Acquired!") != std::string::npos, c.zyraEverStarted) << text;
  EXPECT_EQ(rig.conn->Type.load(), c.finalType);
}

// Short name for the stereo SSRC in the case table.
constexpr std::uint32_t Z = stream::ZYRA_SSRC;
// Payload type 26 is JPEG and 96 is H.264 here. In the last case every packet is JPEG with the
// stereo SSRC: the MJPEG routine still ejects once, and the scanner picks MJPEG again because the
// JPEG type wins over the SSRC.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodecSwaps,
    ::testing::Values(
        SwapCase{"MjpegToH264", {packet(26, 1, 5), packet(96, 2, 5), packet(96, 3, 5)}, StreamType::H264,
                 {"[Stream] Codec swapped! Ejecting MJPEG routine.\n"}, false},
        SwapCase{"H264ToMjpegLosesTheFirstJpegPacket", {packet(96, 1, 5), packet(26, 2, 5), packet(26, 3, 5)},
                 StreamType::MJPEG, {"[Stream] Codec swapped! Ejecting H264 routine.\n"}, false},
        SwapCase{"MjpegToStereo", {packet(26, 1, 5), packet(96, 2, Z), packet(96, 3, Z)}, StreamType::ZYRA,
                 {"[Stream] Codec swapped! Ejecting MJPEG routine.\n", "[Scanner] ZYRA Sync Acquired!\n"}, true},
        SwapCase{"StereoToMjpeg", {packet(96, 1, Z), packet(33, 2, 5), packet(26, 3, 5), packet(26, 4, 5)},
                 StreamType::MJPEG, {"[Scanner] ZYRA Sync Acquired!\n", "[Stream] Codec swapped! Ejecting ZYRA routine.\n"},
                 true},
        SwapCase{"StereoToH264", {packet(26, 1, Z) /* JPEG wins in the scanner */, packet(96, 2, Z), packet(96, 3, Z),
                                  packet(96, 4, 5), packet(96, 5, 5)},
                 StreamType::H264,
                 {"[Stream] Codec swapped! Ejecting MJPEG routine.\n", "[Scanner] ZYRA Sync Acquired!\n",
                  "[Stream] Codec swapped! Ejecting ZYRA routine.\n"},
                 true},
        SwapCase{"JpegWithStereoSsrcNeverStartsStereo", {packet(26, 1, Z), packet(26, 2, Z), packet(26, 3, Z)},
                 StreamType::MJPEG, {"[Stream] Codec swapped! Ejecting MJPEG routine.\n"}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// After an ejection the scanner waits for the next packet without any deadline, so a long silence
// does not end the connection.
TEST(ScannerAfterSwap, APauseAfterACodecSwapKeepsTheConnection) {
  Capture out(STDOUT_FILENO);
  Rig rig;
  rig.send({packet(26, 1, 5), packet(96, 2, 5)});  // the H.264 packet ejects the MJPEG routine
  ASSERT_TRUE(out.waitFor("Ejecting MJPEG routine"));
  std::this_thread::sleep_for(700ms);  // longer than the routine's last deadline
  // A read error from the scanner would mean the connection ended during the pause.
  EXPECT_EQ(out.text().find("Error reading first packet"), std::string::npos) << out.text();
  rig.send({packet(96, 3, 5)});
  EXPECT_TRUE(Rig::eventually([&] { return rig.conn->Type.load() == StreamType::H264; }));
}

// --- Stereo ----------------------------------------------------------------

// The lengths, then pattern bytes; a frame shorter than 16 bytes is the
// lengths cut short.
std::vector<std::uint8_t> stereoFrame(std::uint64_t l, std::uint64_t r, std::size_t length) {
  // The layout is an 8-byte little-endian left length, an 8-byte right length, then pattern bytes.
  // The buffer is at least 16 bytes so both lengths can be written before it is cut to the
  // requested size. For example, l = 10 gives byte 0 = 10 and bytes 1 to 7 = 0.
  std::vector<std::uint8_t> f(std::max<std::size_t>(length, 16));
  for (int i = 0; i < 8; ++i) {
    f[static_cast<size_t>(i)] = static_cast<std::uint8_t>(l >> (8 * i));
    f[static_cast<size_t>(8 + i)] = static_cast<std::uint8_t>(r >> (8 * i));
  }
  f.resize(length);  // a frame may be too short even for its two lengths
  // Byte i holds the low 8 bits of i * 7; e.g. i = 40 gives 280, stored as 24.
  for (std::size_t i = 16; i < length; ++i) f[i] = static_cast<std::uint8_t>(i * 7);
  f.resize(length);
  return f;
}

// A frame is published only when 16 + l + r fits its length. With 10 + 11, 37 bytes are needed and
// the frame has 36, so it is dropped; 10 + 10 fits exactly. In the huge-length cases the 64-bit
// sum l + r wraps (to 0 and to 7), and the frame must still be dropped.
TEST(StereoFrame, LengthsSelectTheEyesOrDropTheFrame) {
  struct {
    const char* name;
    std::uint64_t l, r;
    std::size_t length;
    bool published;
  } cases[] = {
      {"both empty", 0, 0, 16, true},
      {"shorter than the lengths", 0, 0, 15, false},
      {"one byte too long", 10, 11, 36, false},
      {"exactly the length", 10, 10, 36, true},
      {"trailing bytes ignored", 10, 5, 36, true},
      {"huge left length", ~std::uint64_t{0} - 7, 8, 64, false},
      {"huge right length", 8, ~std::uint64_t{0}, 64, false},
  };
  for (const auto& c : cases) {
    // No stream task runs here; processZYRAFrame is called directly, and port 0 is never read
    // from.
    auto conn = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", 0));
    ASSERT_TRUE(conn);
    // Both eyes first point at a one-byte sentinel buffer. A dropped frame therefore leaves the
    // left eye still pointing at it.
    auto sentinel = std::make_shared<const stream::Bytes>(1, 0xAB);
    (*conn)->publishEyes(stream::Image{sentinel, 0, 1}, stream::Image{sentinel, 0, 1});
    auto frame = stereoFrame(c.l, c.r, c.length);
    stream::processZYRAFrame(**conn, frame);
    auto left = (*conn)->latestEye(false);
    auto right = (*conn)->latestEye(true);
    if (!c.published) {
      EXPECT_EQ(left.buffer, sentinel) << c.name;
      continue;
    }
    EXPECT_EQ(left.buffer, right.buffer) << "both eyes are views into one frame buffer";
    // The left eye is bytes 16 to 16 + l; the right eye is the r bytes that follow.
    EXPECT_EQ(std::vector<std::uint8_t>(left.bytes().begin(), left.bytes().end()),
              std::vector<std::uint8_t>(frame.begin() + 16, frame.begin() + 16 + static_cast<long>(c.l))) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(right.bytes().begin(), right.bytes().end()),
              std::vector<std::uint8_t>(frame.begin() + 16 + static_cast<long>(c.l),
                                        frame.begin() + 16 + static_cast<long>(c.l + c.r))) << c.name;
    (*conn)->Close();
  }
}

// The reassembly step alone: frames keyed by SSRC and timestamp, completed
// by their marker packet, a key free again once its frame completed.
TEST(StereoReassembly, InterleavedFramesCompleteIndependently) {
  // Every packet's payload comes from this one buffer, which the next call to the lambda replaces.
  std::vector<std::uint8_t> bytes;
  auto packet = [&](std::uint32_t ssrc, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload) {
    common::RtpPacket p;
    p.ssrc = ssrc;
    p.timestamp = ts;
    p.marker = marker;
    bytes = std::move(payload);
    p.payload = bytes;
    return p;
  };
  stream::FrameTable table;
  // Three open frames under the keys (1,10), (1,20) and (2,10).
  EXPECT_FALSE(stream::reassemble(table, packet(1, 10, false, {1, 2})));
  EXPECT_FALSE(stream::reassemble(table, packet(1, 20, false, {9})));
  EXPECT_FALSE(stream::reassemble(table, packet(2, 10, false, {7})));  // another SSRC, another frame
  // The marker completes (1,10), in arrival order, and frees its key: two entries remain.
  EXPECT_EQ(stream::reassemble(table, packet(1, 10, true, {3})), (stream::Bytes{1, 2, 3}));
  EXPECT_EQ(table.frames.size(), 2u);
  // A marker packet under a freed key forms a one-packet frame on its own.
  EXPECT_EQ(stream::reassemble(table, packet(1, 10, true, {4})), stream::Bytes{4});  // the key starts afresh
  // An empty marker packet still completes (1,20) with the earlier bytes, leaving only (2,10).
  EXPECT_EQ(stream::reassemble(table, packet(1, 20, true, {})), stream::Bytes{9});

  // Exactly the age limit is not expired yet; a moment later it is.
  const auto first = table.frames.at(stream::Key{2, 10}).First;
  // At an age of exactly 2 s the frame stays.
  stream::evictExpired(table, 2s, first + 2s);
  EXPECT_EQ(table.frames.size(), 1u);
  stream::evictExpired(table, 2s, first + 2s + 1ns);
  EXPECT_TRUE(table.frames.empty());
}

// Both eyes get distinct byte patterns, so a mix-up or misordering shows in the content checks.
TEST(StereoRoutine, FramesReassembleFromTheirPackets) {
  Rig rig;
  camsim::RtpStream s{96, stream::ZYRA_SSRC, 0};
  std::vector<std::uint8_t> left(4000), right(3000);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < right.size(); ++i) right[i] = static_cast<std::uint8_t>(255 - i % 256);
  // Payloads must fit the 1500-byte datagram buffer: six packets.
  auto a = camsim::PacketizeStereo(left, right, s, 1000, 1400);
  ASSERT_EQ(a.size(), 6u);
  // Eyes swapped, so b's left eye is 3000 bytes and a's is 4000.
  auto b = camsim::PacketizeStereo(right, left, s, 2000, 1400);
  // Two frames interleaved: both complete independently.
  std::vector<Datagram> interleaved;
  // a's packets are interleaved with b's except a's last, so b completes first and a stays open.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i < a.size() - 1) interleaved.push_back(a[i]);
    interleaved.push_back(b[i]);
  }
  rig.send(interleaved);
  // A 3000-byte left eye means b was published while a was still open.
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->latestEye(false).length == 3000; }));
  rig.send({a.back()});
  // a's last packet alone completes it, despite b's packets having come in between.
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->latestEye(false).length == 4000; }));
  auto l = rig.conn->latestEye(false).bytes();
  auto r = rig.conn->latestEye(true).bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(l.begin(), l.end()), left);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), right);
  EXPECT_EQ(rig.conn->Type.load(), StreamType::ZYRA);
}

TEST(StereoRoutine, AFrameWithoutItsMarkerIsDroppedByTheJanitor) {
  Rig rig;
  camsim::RtpStream s{96, stream::ZYRA_SSRC, 0};
  std::vector<std::uint8_t> left(2000, 1), right(2000, 2);
  auto f = camsim::PacketizeStereo(left, right, s, 77, 1400);
  ASSERT_EQ(f.size(), 3u);
  auto g = camsim::PacketizeStereo(right, left, s, 78, 1400);
  // The frame's last packet is held back.
  rig.send({f[0], f[1]});
  // Between 2 and 4 s after its first packet the frame leaves the table; the
  // marker packet then starts a new, too short frame under the same key.
  std::this_thread::sleep_for(4200ms);
  rig.send({f[2]});
  rig.send(g);  // later frames are not affected
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->latestEye(false).length == 2000; }));
  // f's left eye is all 1s and g's is all 2s, so a first byte of 2 shows that g was published, not
  // f.
  EXPECT_EQ(rig.conn->latestEye(false).bytes()[0], 2) << "only the second frame was published";
}

TEST(StereoRoutine, PairsReachTheRecorderWhileRecording) {
  Rig rig;
  auto path = std::filesystem::path(::testing::TempDir()) / ("stereo-" + std::to_string(::getpid()) + ".zyra");
  ASSERT_TRUE(rig.conn->FileRecorder->Start(path.string(), "ZYRA", 30, 64, 48));
  camsim::RtpStream s{96, stream::ZYRA_SSRC, 0};
  std::vector<std::uint8_t> left(500, 1), right(480, 2);
  // The first pair goes out while the flag is still clear.
  rig.send(camsim::PacketizeStereo(left, right, s, 1));  // not recording yet
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->latestEye(false).length == 500; }));
  rig.conn->RecordingFlag.store(true);
  rig.send(camsim::PacketizeStereo(right, left, s, 2));
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->latestEye(false).length == 480; }));
  ASSERT_TRUE(rig.conn->FileRecorder->Close());
  // 996 equals the second pair's 480 + 500 eye bytes plus 16.
  EXPECT_EQ(std::filesystem::file_size(path), 27u + 996u) << "the header and exactly one block";
  std::filesystem::remove(path);
}

// --- H.264 -----------------------------------------------------------------

class FakeTrack : public webrtcutil::VideoTrack {
 public:
  // Every packet is stored before the configured error is returned, so count() includes failed
  // writes.
  base::Status WriteRTP(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu);
    packets.emplace_back(packet.begin(), packet.end());
    if (failWith) return base::fail(*failWith);
    return {};
  }
  // Locked because the stream task writes while the test reads.
  std::size_t count() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  std::mutex mu;
  std::vector<Datagram> packets;
  std::optional<base::Error> failWith;
};

TEST(H264Routine, PacketsGoToTheTrackWholeFromTheNextOneOn) {
  Rig rig;
  rig.send({packet(96, 1, 5)});
  // The track is stored only after the scanner has chosen H.264.
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->Type.load() == StreamType::H264; }));
  auto track = std::make_shared<FakeTrack>();
  rig.conn->VideoTrack.store(track);
  // A payload type 97 packet sits between two H.264 packets; the last carries the marker.
  rig.send({packet(96, 2, 5), packet(97, 3, 5), packet(96, 4, 5, true)});
  ASSERT_TRUE(Rig::eventually([&] { return track->count() >= 2; }));
  // Lets any unexpected extra write arrive before the contents are checked.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(track->mu);
  // The routine may have read the track field just after the scanner's
  // decision, so the first packet can be there too; the others come whole,
  // and the packet of another payload type never.
  auto& got = track->packets;
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 3u);
  if (got.size() == 3) {
    // Packets arrive byte for byte as sent, header included.
    EXPECT_EQ(got[0], packet(96, 1, 5));
  }
  EXPECT_EQ(got[got.size() - 2], packet(96, 2, 5));
  EXPECT_EQ(got[got.size() - 1], packet(96, 4, 5, true));
}

TEST(H264Routine, TrackFailuresReturnToTheScanner) {
  Capture out(STDOUT_FILENO);
  Rig rig;
  auto track = std::make_shared<FakeTrack>();
  // A reset connection is reported as a different error.
  track->failWith = base::Error("connection lost", std::make_error_code(std::errc::connection_reset));
  rig.conn->VideoTrack.store(track);
  rig.send({packet(96, 1, 5), packet(96, 2, 5), packet(96, 3, 5)});
  // First packet (result ignored), second fails: "Different Error.", then the
  // scanner restarts the routine with the third.
  ASSERT_TRUE(Rig::eventually([&] { return track->count() == 3; }));
  // Three writes, and the error line, show the routine ended on the failure and a new one took the
  // third packet.
  EXPECT_TRUE(out.waitFor("Different Error.\n"));

  // A broken pipe must end the routine without printing anything.
  track->failWith = base::Error("closed", std::make_error_code(std::errc::broken_pipe));
  rig.send({packet(96, 4, 5), packet(96, 5, 5)});
  ASSERT_TRUE(Rig::eventually([&] { return track->count() == 5; }));
  std::this_thread::sleep_for(50ms);
  // The earlier line is still the only one.
  EXPECT_EQ(Capture::count(out.text(), "Different Error."), 1) << "a closed pipe returns silently";
}

class FakePeer : public webrtcutil::PeerConnection {
 public:
  // Counts calls, so the test can check which viewer's peer connection was closed.
  base::Status Close() override {
    ++closed;
    return {};
  }
  std::atomic<int> closed{0};
};

// New viewers replace the track and peer connection while packets flow and
// the connection is closed in the middle of it: every packet goes to one
// whole track, the latest viewer gets the stream, and closing closes the
// current peer connection. (Run under ThreadSanitizer in CI.)
TEST(H264Routine, ViewersReplacedWhilePacketsFlowAndTheConnectionCloses) {
  Rig rig;
  rig.send({packet(96, 0, 5)});
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->Type.load() == StreamType::H264; }));
  std::atomic<bool> sending{true};
  std::thread camera([&] {
    // The sequence number is 16-bit and simply wraps in long runs.
    for (std::uint16_t seq = 1; sending.load(); ++seq) {
      rig.send({packet(96, seq, 5)});
      // A short pause every 16 packets paces the sender without letting the stream stop.
      if (seq % 16 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::shared_ptr<FakeTrack>> tracks;
  std::vector<std::shared_ptr<FakePeer>> peers;
  // Fifty viewers, replaced every 2 ms while packets keep arriving.
  for (int i = 0; i < 50; ++i) {
    tracks.push_back(std::make_shared<FakeTrack>());
    peers.push_back(std::make_shared<FakePeer>());
    rig.conn->VideoTrack.store(tracks.back());
    rig.conn->PeerConnection.store(peers.back());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(Rig::eventually([&] { return tracks.back()->count() > 10; }));
  // The connection is closed while the camera thread is still sending.
  rig.stop();
  sending.store(false);
  camera.join();
  EXPECT_GE(peers.back()->closed.load(), 1);  // the stream task closes the record once more
  // Replaced viewers are never closed by the stream task.
  for (std::size_t i = 0; i + 1 < peers.size(); ++i) EXPECT_EQ(peers[i]->closed.load(), 0) << "viewer " << i;
  for (const auto& t : tracks) {
    std::lock_guard lock(t->mu);
    // Every header-only packet must arrive at its full size.
    for (const auto& p : t->packets) ASSERT_EQ(p.size(), packet(96, 0, 5).size());
  }
}

// RecordingFlag is never set in this test.
TEST(H264Routine, ClearedFlagClosesAnOpenRecording) {
  Rig rig;
  auto path = std::filesystem::path(::testing::TempDir()) / ("h264-" + std::to_string(::getpid()) + ".h264");
  ASSERT_TRUE(rig.conn->FileRecorder->Start(path.string(), "H264", 30, 1600, 1200));
  rig.send({packet(96, 1, 5)});
  ASSERT_TRUE(Rig::eventually([&] { return rig.conn->Type.load() == StreamType::H264; }));
  // The recording is still open right after the switch to H.264.
  EXPECT_EQ(rig.conn->FileRecorder->State(), recorder::OPEN);
  rig.send({packet(96, 2, 5)});
  // The next packet handled with the flag clear closes it.
  EXPECT_TRUE(Rig::eventually([&] { return rig.conn->FileRecorder->State() == recorder::CLOSED; }));
  std::filesystem::remove(path);
}

// --- Bit rate ----------------------------------------------------------------

TEST(BitrateSampler, MeasuresWhatTheRoutineReceives) {
  // 1488 payload bytes plus the 12-byte RTP header make each datagram 1500 bytes. 100 of them a
  // second is 1500 × 8 × 100 = 1.2 Mbit/s.
  Rig rig;
  // About 1.2 Mbit/s: 100 datagrams of 1500 bytes a second, for 1.2 s.
  auto start = std::chrono::steady_clock::now();
  std::uint16_t seq = 0;
  double highest = 0;
  for (int i = 0; i < 120; ++i) {
    rig.send({testutil::rtpPacket(96, seq++, 5, false, 0, std::vector<std::uint8_t>(1488))});
    // Sleeping until a fixed schedule keeps the 10 ms pacing even when a send is slow.
    std::this_thread::sleep_until(start + (i + 1) * 10ms);
    // Sampling starts after about 0.6 s, so the sampler has seen steady traffic.
    if (i > 60) highest = std::max(highest, rig.conn->BitrateMbps.load());
  }
  // The bounds allow a factor of two either way around 1.2.
  EXPECT_GT(highest, 0.6);
  EXPECT_LT(highest, 2.4);
  // Silence: a sample that covers only silence reports 0.
  EXPECT_TRUE(Rig::eventually([&] { return rig.conn->BitrateMbps.load() == 0.0; }, 1s));
}

}  // namespace
