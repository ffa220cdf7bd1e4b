// Reception through real UDP sockets on loopback: deadlines, the cut-off
// state, byte counting and closing from another thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "backend/stream/connection.hpp"
#include "backend/stream/routines.hpp"
#include "testutil/capture.hpp"
#include "testutil/udp.hpp"

namespace {

using namespace std::chrono_literals;
using testutil::Capture;

struct Fixture {
  std::uint16_t port = testutil::freeUdpPort();
  std::shared_ptr<stream::PraxenConnection> conn;
  testutil::UdpSender sender;

  Fixture() {
    auto c = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
    if (!c) throw std::runtime_error(c.error().text());
    conn = *c;
  }
  // Runs the coroutine on the connection's own context in a thread of its own.
  template <class F>
  std::thread run(F body) {
    return std::thread([this, body] { conn->Listener->Run(body()); });
  }
};

TEST(Reception, OneCutOffNoticePerEpisodeAndOneResumption) {
  Capture out(STDOUT_FILENO);
  Fixture f;
  std::promise<std::vector<std::size_t>> lengths;
  auto t = f.run([&]() -> boost::asio::awaitable<void> {
    std::vector<std::size_t> got;
    std::array<std::uint8_t, common::DATAGRAM_SIZE> buf;
    for (int i = 0; i < 3; ++i) {
      auto n = co_await stream::ReadWithDeadline(*f.conn, buf);
      got.push_back(n ? *n : 999999);
    }
    lengths.set_value(got);
  });
  // Three deadlines pass in silence: still one notice.
  ASSERT_TRUE(out.waitFor("[Stream] CUT OFF: No packets received for 500ms.\n"));
  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(f.conn->isCutoff());
  f.sender.send(f.port, {});                           // an empty datagram is an arrival
  f.sender.send(f.port, std::vector<std::uint8_t>(2000, 7));  // cut to the buffer
  f.sender.send(f.port, std::vector<std::uint8_t>(10, 1));
  auto got = lengths.get_future().get();
  t.join();
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 1500, 10}));
  EXPECT_FALSE(f.conn->isCutoff());
  EXPECT_EQ(f.conn->ByteCounter.load(), 1510u);
  std::string text = out.finish();
  EXPECT_EQ(Capture::count(text, "[Stream] CUT OFF: No packets received for 500ms.\n"), 1) << text;
  EXPECT_EQ(Capture::count(text, "[Stream] RESUMED: Packets are arriving again!\n"), 1) << text;
}

TEST(Reception, CloseFromAnotherThreadEndsAPendingReadAtOnce) {
  Capture out(STDOUT_FILENO);
  Fixture f;
  {
    std::unique_lock lock(f.conn->CutOffMutex);
    f.conn->IsCutoff = true;
  }
  std::promise<base::Result<std::size_t>> result;
  auto t = f.run([&]() -> boost::asio::awaitable<void> {
    std::array<std::uint8_t, common::DATAGRAM_SIZE> buf;
    result.set_value(co_await stream::ReadWithDeadline(*f.conn, buf));
  });
  std::this_thread::sleep_for(100ms);
  auto closedAt = std::chrono::steady_clock::now();
  f.conn->Close();
  auto r = result.get_future().get();
  auto waited = std::chrono::steady_clock::now() - closedAt;
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(common::IsClosed(r.error())) << r.error().text();
  EXPECT_FALSE(common::IsTimeout(r.error()));
  EXPECT_LT(waited, 400ms) << "the read must not wait for its deadline";
  EXPECT_TRUE(f.conn->isCutoff()) << "closing keeps the cut-off state";
  EXPECT_NE(out.finish().find("[Stream] Routine exiting cleanly.\n"), std::string::npos);

  // A read started after the close fails the same way.
  std::array<std::uint8_t, 16> buf;
  std::promise<base::Result<std::size_t>> again;
  auto t2 = f.run([&]() -> boost::asio::awaitable<void> { again.set_value(co_await f.conn->Listener->Receive(buf)); });
  t2.join();
  auto r2 = again.get_future().get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(common::IsClosed(r2.error()));
}

// Datagrams are taken from the socket in batches: a burst longer than a
// batch still comes out whole, in order, each cut as a single receive cuts
// it, also to a buffer smaller than the datagram.
TEST(Reception, ABurstComesOutInOrderEachDatagramCutOnItsOwn) {
  Fixture f;
  constexpr int kBurst = 300;
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < kBurst; ++i) {
    // 0 to 2000 bytes, first byte the index: empty and over-long datagrams mixed in.
    std::size_t len = static_cast<std::size_t>(i * 37 % 2001);
    std::vector<std::uint8_t> d(len, static_cast<std::uint8_t>(i * 5));
    if (!d.empty()) d[0] = static_cast<std::uint8_t>(i);
    sent.push_back(std::move(d));
  }
  for (const auto& d : sent) f.sender.send(f.port, d);
  std::promise<std::vector<std::vector<std::uint8_t>>> got;
  auto t = f.run([&]() -> boost::asio::awaitable<void> {
    std::vector<std::vector<std::uint8_t>> out;
    std::array<std::uint8_t, common::DATAGRAM_SIZE> buf;
    std::array<std::uint8_t, 100> small;
    for (int i = 0; i < kBurst; ++i) {
      // Every seventh read into a 100-byte buffer.
      std::span<std::uint8_t> into = i % 7 == 3 ? std::span<std::uint8_t>(small) : std::span<std::uint8_t>(buf);
      auto n = co_await stream::ReadWithDeadline(*f.conn, into);
      if (!n) break;
      out.emplace_back(into.begin(), into.begin() + static_cast<long>(*n));
    }
    got.set_value(std::move(out));
  });
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto out = fut.get();
  f.conn->Close();
  t.join();
  ASSERT_EQ(out.size(), sent.size());
  std::uint64_t bytes = 0;
  for (int i = 0; i < kBurst; ++i) {
    const std::size_t cut = i % 7 == 3 ? 100 : common::DATAGRAM_SIZE;
    const auto& s = sent[static_cast<std::size_t>(i)];
    std::vector<std::uint8_t> want(s.begin(), s.begin() + static_cast<long>(std::min(s.size(), cut)));
    EXPECT_EQ(out[static_cast<std::size_t>(i)], want) << "datagram " << i;
    bytes += want.size();
  }
  EXPECT_EQ(f.conn->ByteCounter.load(), bytes);
}

// Datagrams already taken from the socket are not handed out after a close.
TEST(Reception, NothingIsReadAfterACloseEvenWithDatagramsTaken) {
  Fixture f;
  for (std::uint16_t i = 0; i < 10; ++i) f.sender.send(f.port, testutil::rtpPacket(26, i, 1));
  std::promise<std::pair<bool, base::Result<std::size_t>>> result;
  auto t = f.run([&]() -> boost::asio::awaitable<void> {
    std::array<std::uint8_t, common::DATAGRAM_SIZE> buf;
    // Waits for the first of the ten; the others are in the batch or the socket.
    auto first = co_await f.conn->Listener->Receive(buf);
    f.conn->Close();  // on the socket's own thread: closes at once
    result.set_value({first.has_value(), co_await f.conn->Listener->Receive(buf)});
  });
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  t.join();
  auto [firstRead, second] = fut.get();
  EXPECT_TRUE(firstRead);
  ASSERT_FALSE(second);
  EXPECT_TRUE(common::IsClosed(second.error())) << second.error().text();
}

TEST(Reception, CloseTwiceAndFromTwoThreadsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    auto t = f.run([&]() -> boost::asio::awaitable<void> {
      std::array<std::uint8_t, 64> buf;
      (void)co_await f.conn->Listener->Receive(buf);
    });
    std::thread a([&] { f.conn->Close(); });
    std::thread b([&] { f.conn->Close(); });
    a.join();
    b.join();
    t.join();
    f.conn->Close();
    // The port is free as soon as Close returned.
    EXPECT_TRUE(stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", f.port)));
  }
}

TEST(Reception, WaitForNextFrameEndsAtTheMarkerOrAtTheOldDeadline) {
  Fixture f;
  std::promise<int> done;
  auto t = f.run([&]() -> boost::asio::awaitable<void> {
    auto& l = *f.conn->Listener;
    // The datagrams before the marker are discarded; the one after stays.
    l.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    co_await common::WaitForNextFrame(l);
    std::array<std::uint8_t, common::DATAGRAM_SIZE> buf;
    auto n = co_await l.Receive(buf);
    int next = n && *n > 3 ? buf[3] : -1;  // low byte of the sequence number
    // A deadline that has already passed ends the wait at once.
    l.SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
    co_await common::WaitForNextFrame(l);
    done.set_value(next);
  });
  f.sender.send(f.port, testutil::rtpPacket(26, 1, 1));
  f.sender.send(f.port, testutil::rtpPacket(96, 2, 1));
  f.sender.send(f.port, testutil::rtpPacket(26, 3, 1, true));
  f.sender.send(f.port, testutil::rtpPacket(26, 4, 1));
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 4);
  t.join();
  EXPECT_EQ(f.conn->ByteCounter.load(), 0u) << "datagrams skipped here are not counted";
}

TEST(Reception, WaitForNextFrameStopsAtADatagramThatIsNotRtp) {
  Fixture f;
  std::promise<int> done;
  auto t = f.run([&]() -> boost::asio::awaitable<void> {
    auto& l = *f.conn->Listener;
    l.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    co_await common::WaitForNextFrame(l);
    std::array<std::uint8_t, common::DATAGRAM_SIZE> buf;
    auto n = co_await l.Receive(buf);
    done.set_value(n && *n > 3 ? buf[3] : -1);
  });
  f.sender.send(f.port, testutil::rtpPacket(26, 1, 1));
  f.sender.send(f.port, {1, 2, 3});
  f.sender.send(f.port, testutil::rtpPacket(26, 9, 1));
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 9);
  t.join();
}

}  // namespace
