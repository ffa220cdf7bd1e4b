/*
 * Drives one connection's stream task: a scanner reads datagrams without a deadline, decides the
 * stream kind from the first recognised RTP packet and runs the matching routine, returning to
 * scan after each codec swap. A bit-rate sampler on the same executor reads and resets the
 * ByteCounter that ReadWithDeadline adds to, and stops through a shared DoneSignal when the task
 * ends. ReadWithDeadline also keeps the cut-off flag under its mutex.
 */
#include "backend/stream/routines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <mutex>

#include "base/log.hpp"
#include "backend/common/rtp.hpp"

namespace stream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Raised when the stream task ends; stops its periodic helpers.
struct DoneSignal {
  bool raised = false;
  // Points at a timer in the sampler's frame; the sampler sets it back to null before that frame
  // ends.
  asio::steady_timer* waiting = nullptr;  // the helper's timer, cancelled on raise
  void raise() {
    raised = true;
    if (waiting) waiting->cancel();
  }
};

asio::awaitable<void> bitrateSampler(std::shared_ptr<PraxenConnection> conn, std::shared_ptr<DoneSignal> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  done->waiting = &timer;
  auto lastCheck = Clock::now();
  auto next = lastCheck + interval;
  while (!done->raised) {
    timer.expires_at(next);
    co_await timer.async_wait(tuple_awaitable);
    // A cancelled wait also resumes here, so the flag is checked again before sampling.
    if (done->raised) break;
    auto now = Clock::now();
    // exchange reads and zeroes the counter in one step, so bytes added meanwhile count towards
    // the next sample.
    std::uint64_t bytes = conn->ByteCounter.exchange(0);
    conn->BitrateMbps.store(bitrateMbps(bytes, now - lastCheck));
    lastCheck = now;
    // Like a ticker: missed ticks are not made up.
    next += interval;
    // With next at 1000 ms and now at 1450 ms after a stall, (450 / 200 + 1) * 200 = 600 moves
    // next to 1600, the first tick after now.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
  done->waiting = nullptr;
}

// Runs the routine for the decided stream type. Returns when the routine
// hands control back to the scanner.
asio::awaitable<void> runRoutine(StreamType type, const std::shared_ptr<PraxenConnection>& conn,
                                 std::span<const std::uint8_t> firstPacket) {
  switch (type) {
    case StreamType::MJPEG: co_await RTP2MJPEGRoutine(conn, firstPacket); break;
    case StreamType::H264: co_await RTP2RTCRoutine(conn, firstPacket); break;
    case StreamType::ZYRA: co_await RTP2ZYRARoutine(conn, firstPacket); break;
    case StreamType::Unknown: break;
  }
}

asio::awaitable<void> streamTask(std::shared_ptr<PraxenConnection> conn) {
  auto done = std::make_shared<DoneSignal>();
  asio::co_spawn(co_await asio::this_coro::executor, bitrateSampler(conn, done), asio::detached);
  std::array<std::uint8_t, common::DATAGRAM_SIZE> buffer;
  base::log::out("[Scanner] Waiting for first packet...");
  for (;;) {
    // No deadline while scanning: a routine's last deadline must not end a
    // connection whose camera merely pauses after a codec swap.
    conn->Listener->ClearReadDeadline();
    auto n = co_await conn->Listener->Receive(buffer);
    if (!n) {
      base::log::out("Error reading first packet: " + n.error().text());
      break;
    }
    std::span<const std::uint8_t> datagram(buffer.data(), *n);
    auto packet = common::ParseRtp(datagram);
    // Datagrams that are not RTP or have an unrecognised payload type are skipped without changing
    // Type.
    if (!packet) continue;
    StreamType decided;
    // Order matters: the MJPEG payload type wins even under the stereo SSRC, and the stereo SSRC
    // wins over the H.264 payload type.
    if (packet->payloadType == MJPEG_PAYLOAD_TYPE) {
      decided = StreamType::MJPEG;
    } else if (packet->ssrc == ZYRA_SSRC) {
      base::log::out("[Scanner] ZYRA Sync Acquired!");
      decided = StreamType::ZYRA;
    } else if (packet->payloadType == H264_PAYLOAD_TYPE) {
      decided = StreamType::H264;
    } else {
      continue;
    }
    conn->Type.store(decided);
    // Ready stays true across codec swaps; Type is overwritten on each decision.
    conn->Ready.store(true);
    co_await runRoutine(decided, conn, datagram);
  }
  // Reached only when the scanner's own read fails.
  conn->Close();
  done->raise();
}

}  // namespace

double bitrateMbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // A zero or negative span gives 0 instead of dividing by zero.
  if (elapsed.count() <= 0) return 0;
  // Whole seconds and the remainder are converted apart to keep precision; 250000 bytes over 200
  // ms give 250000 * 8 / 0.2 / 1e6 = 10 Mbps.
  const double seconds = static_cast<double>(elapsed.count() / 1000000000) +
                         static_cast<double>(elapsed.count() % 1000000000) / 1e9;
  return static_cast<double>(bytes) * 8 / seconds / 1000000;
}

asio::awaitable<base::Result<std::size_t>> ReadWithDeadline(PraxenConnection& conn, std::span<std::uint8_t> buffer) {
  for (;;) {
    // Renewed on every attempt, so each time-out means 500 ms without a datagram.
    conn.Listener->SetReadDeadline(Clock::now() + timeoutDuration);
    auto n = co_await conn.Listener->Receive(buffer);
    if (!n) {
      if (common::IsTimeout(n.error())) {
        std::unique_lock lock(conn.CutOffMutex);
        // Only the first time-out of an episode logs; later ones just wait again.
        if (!conn.IsCutoff) {
          conn.IsCutoff = true;
          base::log::out("[Stream] CUT OFF: No packets received for 500ms.");
        }
        continue;
      }
      base::log::out("[Stream] Routine exiting cleanly.");
      co_return base::fail(n.error());
    }
    // Counted for the bit-rate sampler before the cut-off state is updated.
    conn.ByteCounter.fetch_add(*n);
    std::unique_lock lock(conn.CutOffMutex);
    if (conn.IsCutoff) {
      conn.IsCutoff = false;
      base::log::out("[Stream] RESUMED: Packets are arriving again!");
    }
    co_return *n;
  }
}

void StartStream(std::shared_ptr<PraxenConnection> conn) {
  auto listener = conn->Listener;
  // The listener is taken out first because conn is empty once moved into the task.
  listener->Run(streamTask(std::move(conn)));
}

}  // namespace stream
