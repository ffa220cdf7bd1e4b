/*
 * Runs the Motion JPEG routine: packets go through a depacketizer sharing the connection's table
 * cache, each finished image is published whole for the live view and given to the recorder while
 * recording, and a gap in sequence numbers abandons the partial frame.
 */
#include <array>

#include "base/log.hpp"
#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/stream/routines.hpp"

namespace stream {
namespace {

void publish(PraxenConnection& conn, common::JpegImage image) {
  // The published Image and the recorder's view both use this one buffer.
  Image published = Image::Whole(std::move(image));
  conn.publishFrame(published);
  if (conn.RecordingFlag.load()) (void)conn.FileRecorder->WriteMJPEG(published.bytes());
}

}  // namespace

boost::asio::awaitable<void> RTP2MJPEGRoutine(std::shared_ptr<PraxenConnection> conn,
                                              std::span<const std::uint8_t> firstPacketData) {
  auto rtpDec = common::CreateDecoder(conn->JpegTables);
  std::uint16_t prevSeq = 0;
  bool streamStarted = false;
  // An unparsable first packet leaves streamStarted false, so the first packet in the loop is
  // accepted whatever its sequence number.
  if (auto first = common::ParseRtp(firstPacketData)) {
    prevSeq = first->sequenceNumber;
    if (auto image = rtpDec.push(*first)) publish(*conn, std::move(*image));
    streamStarted = true;
  }
  // The depacketizer copies each payload out, so one read buffer serves all.
  std::array<std::uint8_t, common::DATAGRAM_SIZE> buffer;
  for (;;) {
    auto n = co_await ReadWithDeadline(*conn, buffer);
    if (!n) break;
    auto packet = common::ParseRtp(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!packet) continue;
    if (packet->payloadType == H264_PAYLOAD_TYPE || packet->ssrc == ZYRA_SSRC) {
      base::log::out("[Stream] Codec swapped! Ejecting MJPEG routine.");
      co_return;
    }
    if (packet->payloadType != MJPEG_PAYLOAD_TYPE) continue;
    // The cast makes the check wrap at 16 bits: after 65535 the expected number is 0.
    if (streamStarted && packet->sequenceNumber != static_cast<std::uint16_t>(prevSeq + 1)) {
      base::log::err("Packet drop has occurred. Skipping to next frame");
      co_await common::WaitForNextFrame(*conn->Listener);
      // A fresh decoder discards the partial image; the table cache survives because it belongs to
      // the connection.
      rtpDec = common::CreateDecoder(conn->JpegTables);
      streamStarted = false;
      continue;
    }
    streamStarted = true;
    prevSeq = packet->sequenceNumber;
    if (auto image = rtpDec.push(*packet)) publish(*conn, std::move(*image));
  }
  base::log::out("[Stream] MJPEG Routine exiting cleanly.");
}

}  // namespace stream
