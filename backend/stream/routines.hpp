#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "backend/stream/connection.hpp"

namespace stream {

// A connection counts as cut off after this long without a datagram.
inline constexpr std::chrono::milliseconds timeoutDuration{500};
// Period of the bit-rate sampler.
inline constexpr std::chrono::milliseconds interval{200};
// The stereo janitor's period, and the age past which it drops a frame.
inline constexpr std::chrono::seconds zyraJanitorPeriod{2};
inline constexpr std::chrono::seconds zyraMaxFrameAge{2};

// Reads one datagram from the connection's socket with a fresh deadline of
// timeoutDuration. Time-outs only drive the cut-off state (one notice per
// episode) and the wait goes on; any other failure is returned.
boost::asio::awaitable<base::Result<std::size_t>> ReadWithDeadline(PraxenConnection& conn, std::span<std::uint8_t> buffer);

// The stream routines. Each runs in the stream task until the stream
// changes kind (returning to the scanner) or its read fails.
// Motion JPEG: rebuilds images, publishes them, skips to the next frame
// after a lost packet.
boost::asio::awaitable<void> RTP2MJPEGRoutine(std::shared_ptr<PraxenConnection> conn,
                                              std::span<const std::uint8_t> firstPacketData);
// H.264: passes every packet on whole to the video track and the recorder.
boost::asio::awaitable<void> RTP2RTCRoutine(std::shared_ptr<PraxenConnection> conn,
                                            std::span<const std::uint8_t> firstPacket);
// Stereo: reassembles frames and publishes their left and right images.
boost::asio::awaitable<void> RTP2ZYRARoutine(std::shared_ptr<PraxenConnection> conn,
                                             std::span<const std::uint8_t> firstPacketData);

// The body of a connection's stream task: starts the bit-rate sampler,
// recognises the stream and runs the matching routine, again after every
// codec swap, until a read of the scanner fails; then closes the connection.
// Runs the connection's I/O on the calling thread and returns at the end.
void StartStream(std::shared_ptr<PraxenConnection> conn);

// The megabits per second of `bytes` received over `elapsed`.
double bitrateMbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace stream
