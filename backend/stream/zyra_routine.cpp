/*
 * Runs the stereo routine: packets with the stereo SSRC are reassembled into frames and each
 * complete frame is split and published, while a janitor coroutine on the same executor drops
 * frames whose marker never came. Both share one Reassembly through a shared_ptr; the routine
 * raises done when it leaves, which cancels the janitor's timer and ends it.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>

#include "base/log.hpp"
#include "backend/stream/frame.hpp"
#include "backend/stream/routines.hpp"

namespace stream {

namespace asio = boost::asio;

namespace {

// The frames in progress of one run of the stereo routine, shared with its
// janitor.
struct Reassembly {
  FrameTable table;
  bool done = false;
  // Points into the janitor's frame and is reset to null when the janitor ends, so a later
  // raiseDone cancels nothing.
  asio::steady_timer* janitorTimer = nullptr;
  void raiseDone() {
    done = true;
    if (janitorTimer) janitorTimer->cancel();
  }
};

// Throws away frames whose marker packet never came: every 2 s, those whose
// first packet is more than 2 s old.
asio::awaitable<void> janitor(std::shared_ptr<Reassembly> r) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  r->janitorTimer = &timer;
  // The first sweep comes one period after start; a frame started just after a sweep is dropped
  // only at the second sweep after it, almost 4 s later.
  auto next = std::chrono::steady_clock::now() + zyraJanitorPeriod;
  while (!r->done) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (r->done) break;
    auto now = std::chrono::steady_clock::now();
    evictExpired(r->table, zyraMaxFrameAge, now);
    next += zyraJanitorPeriod;
    if (next <= now) next += ((now - next) / zyraJanitorPeriod + 1) * zyraJanitorPeriod;
  }
  r->janitorTimer = nullptr;
}

void handle(PraxenConnection& conn, Reassembly& r, const common::RtpPacket& packet) {
  if (auto complete = reassemble(r.table, packet)) processZYRAFrame(conn, std::move(*complete));
}

}  // namespace

asio::awaitable<void> RTP2ZYRARoutine(std::shared_ptr<PraxenConnection> conn,
                                      std::span<const std::uint8_t> firstPacketData) {
  auto r = std::make_shared<Reassembly>();
  asio::co_spawn(co_await asio::this_coro::executor, janitor(r), asio::detached);
  if (auto first = common::ParseRtp(firstPacketData)) handle(*conn, *r, *first);
  std::array<std::uint8_t, common::DATAGRAM_SIZE> buffer;
  for (;;) {
    auto n = co_await ReadWithDeadline(*conn, buffer);
    if (!n) break;
    auto packet = common::ParseRtp(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!packet) continue;
    // The SSRC is tested before the payload type, so a stereo packet stays here whatever its
    // payload type.
    if (packet->ssrc == ZYRA_SSRC) {
      handle(*conn, *r, *packet);
      continue;
    }
    // Unparsable packets and other payload types are ignored without ending the routine.
    if (packet->payloadType == MJPEG_PAYLOAD_TYPE || packet->payloadType == H264_PAYLOAD_TYPE) {
      base::log::out("[Stream] Codec swapped! Ejecting ZYRA routine.");
      r->raiseDone();
      co_return;
    }
  }
  base::log::out("[Stream] ZYRA Routine exiting cleanly.");
  // Reached when a read fails; the janitor is stopped on this path too.
  r->raiseDone();
}

}  // namespace stream
