// The stream task: stream recognition by payload type and stereo SSRC, the
// end of the task, and the bit-rate sampler.

#include <gtest/gtest.h>

#include <thread>

#include "backend/stream/connection.hpp"
#include "backend/stream/routines.hpp"
#include "testutil/capture.hpp"
#include "testutil/udp.hpp"

namespace {

using namespace std::chrono_literals;
using stream::StreamType;
using testutil::Capture;

// The capture member is declared first, so it exists before SetUp starts the task and catches the
// scanner's first line.
class StreamTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
    ASSERT_TRUE(c) << c.error().text();
    conn = *c;
    task = std::thread([c = conn] { stream::StartStream(c); });
  }
  // The join is skipped when a test has already joined the task itself.
  void TearDown() override {
    conn->Close();
    if (task.joinable()) task.join();
  }
  template <class Pred>
  bool eventually(Pred p, std::chrono::milliseconds limit = 3s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return p();
  }

  Capture out{STDOUT_FILENO};
  std::uint16_t port = testutil::freeUdpPort();
  std::shared_ptr<stream::PraxenConnection> conn;
  std::thread task;
  testutil::UdpSender sender;
};

TEST_F(StreamTask, GarbageAndUnknownPayloadTypesAreIgnored) {
  // The scanner has printed its waiting line before any packet is sent.
  ASSERT_TRUE(out.waitFor("[Scanner] Waiting for first packet...\n"));
  // Bytes that are not RTP, payload type 0, and payload type 97 must all leave the stream
  // unrecognised.
  sender.send(port, {1, 2, 3, 4, 5});
  sender.send(port, testutil::rtpPacket(0, 1, 7));
  sender.send(port, testutil::rtpPacket(97, 2, 7));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(conn->Type.load(), StreamType::Unknown);
  EXPECT_FALSE(conn->Ready.load());
  // Only payload type 96 makes the scanner choose H.264 and mark the connection ready.
  sender.send(port, testutil::rtpPacket(96, 3, 7));
  EXPECT_TRUE(eventually([&] { return conn->Type.load() == StreamType::H264; }));
  EXPECT_TRUE(conn->Ready.load());
}

TEST_F(StreamTask, StereoSsrcWinsOverH264ButNotOverJpeg) {
  sender.send(port, testutil::rtpPacket(96, 1, stream::ZYRA_SSRC));
  ASSERT_TRUE(eventually([&] { return conn->Type.load() == StreamType::ZYRA; }));
  EXPECT_TRUE(out.waitFor("[Scanner] ZYRA Sync Acquired!\n"));
}

TEST_F(StreamTask, JpegPayloadTypeWinsOverTheStereoSsrc) {
  sender.send(port, testutil::rtpPacket(26, 1, stream::ZYRA_SSRC));
  ASSERT_TRUE(eventually([&] { return conn->Type.load() == StreamType::MJPEG; }));
  EXPECT_EQ(out.text().find("ZYRA Sync Acquired"), std::string::npos);
}

TEST_F(StreamTask, StopEndsTheTaskPromptly) {
  sender.send(port, testutil::rtpPacket(26, 1, 5));
  ASSERT_TRUE(eventually([&] { return conn->Ready.load(); }));
  auto start = std::chrono::steady_clock::now();
  conn->Close();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The task ends on the scanner's read error for the closed socket, and that error is printed
  // with the port.
  EXPECT_TRUE(out.waitFor("Error reading first packet: read udp 127.0.0.1:" + std::to_string(port) +
                          ": use of closed network connection\n"));
  // The record keeps its last values after the end.
  EXPECT_EQ(conn->Type.load(), StreamType::MJPEG);
  EXPECT_TRUE(conn->Ready.load());
}

// Over 700 ms of silence the scanner sets no cut-off state. The 1000-byte packet of payload type 5
// is not counted toward the bit rate, and the task keeps running.
TEST_F(StreamTask, ScannerIsNotCountedAndWaitsWithoutDeadline) {
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(conn->isCutoff()) << "the scanner never sets the cut-off state";
  sender.send(port, testutil::rtpPacket(5, 1, 5, false, 0, std::vector<std::uint8_t>(1000)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(conn->BitrateMbps.load(), 0.0);
  EXPECT_TRUE(task.joinable());
}

TEST(Bitrate, MeasuredIntervalDividesTheBits) {
  // 250000 bytes are 2,000,000 bits; over 0.2 s that is 10 Mbit/s, and over 0.4 s it is 5.
  EXPECT_DOUBLE_EQ(stream::bitrateMbps(250000, 200ms), 10.0);
  EXPECT_DOUBLE_EQ(stream::bitrateMbps(250000, 400ms), 5.0);
  EXPECT_DOUBLE_EQ(stream::bitrateMbps(0, 200ms), 0.0);
  // A zero interval reports 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(stream::bitrateMbps(1000, 0ns), 0.0);
  // 125 bytes are 1000 bits, divided by 1.000000001 s and scaled to Mbit/s.
  EXPECT_DOUBLE_EQ(stream::bitrateMbps(125, std::chrono::nanoseconds(1'000'000'001)), 1000.0 / 1.000000001 / 1e6);
}

}  // namespace
