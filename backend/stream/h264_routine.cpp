/*
 * Runs the H.264 routine: each H.264 datagram goes unchanged to the video track when one is set
 * and to the recorder while recording, until the read fails, a packet of another stream kind
 * arrives, or the track refuses a write.
 */
#include <array>

#include "base/log.hpp"
#include "backend/recorder/recorder.hpp"
#include "backend/stream/routines.hpp"

namespace stream {

boost::asio::awaitable<void> RTP2RTCRoutine(std::shared_ptr<PraxenConnection> conn,
                                            std::span<const std::uint8_t> firstPacket) {
  // The scanner already took this packet off the socket, so it is forwarded before the loop.
  if (auto track = conn->VideoTrack.load()) (void)track->WriteRTP(firstPacket);
  if (conn->RecordingFlag.load()) (void)conn->FileRecorder->WriteH264(firstPacket);
  std::array<std::uint8_t, common::DATAGRAM_SIZE> buffer;
  for (;;) {
    auto n = co_await ReadWithDeadline(*conn, buffer);
    if (!n) {
      base::log::out("[Stream] H264 Listener is closed.");
      co_return;
    }
    std::span<const std::uint8_t> datagram(buffer.data(), *n);
    auto packet = common::ParseRtp(datagram);
    if (!packet) continue;
    if (packet->payloadType == MJPEG_PAYLOAD_TYPE || packet->ssrc == ZYRA_SSRC) {
      base::log::out("[Stream] Codec swapped! Ejecting H264 routine.");
      co_return;
    }
    if (packet->payloadType != H264_PAYLOAD_TYPE) continue;
    // The flag is checked per packet, so switching recording off finishes the file only when the
    // next H.264 packet arrives.
    if (conn->RecordingFlag.load()) {
      (void)conn->FileRecorder->WriteH264(datagram);
    } else if (conn->FileRecorder->State() == recorder::OPEN) {
      // The recording was switched off: finish its file.
      (void)conn->FileRecorder->Close();
    }
    if (auto track = conn->VideoTrack.load()) {
      if (auto written = track->WriteRTP(datagram); !written) {
        if (!webrtcutil::IsClosedPipe(written.error())) base::log::out("Different Error.");
        co_return;
      }
    }
  }
}

}  // namespace stream
