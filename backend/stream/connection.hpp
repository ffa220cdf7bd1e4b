#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/common/udp.hpp"
#include "backend/recorder/recorder.hpp"
#include "backend/webrtcutil/track.hpp"

namespace stream {

enum class StreamType : std::uint8_t { Unknown, MJPEG, H264, ZYRA };
std::string_view StreamTypeName(StreamType t);

// The markers by which streams are told apart.
inline constexpr std::uint8_t MJPEG_PAYLOAD_TYPE = 26;
inline constexpr std::uint8_t H264_PAYLOAD_TYPE = 96;
inline constexpr std::uint32_t ZYRA_SSRC = 0x505258;

using Bytes = std::vector<std::uint8_t>;

// A published image: bytes in an immutable shared buffer. A stereo eye is a
// view into its frame's buffer, so both eyes share one allocation. Readers
// copy the Image under the field's lock and use the bytes afterwards.
struct Image {
  std::shared_ptr<const Bytes> buffer;
  std::size_t offset = 0;
  std::size_t length = 0;

  static Image Whole(std::shared_ptr<const Bytes> b) {
    std::size_t n = b ? b->size() : 0;
    return Image{std::move(b), 0, n};
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return buffer ? std::span<const std::uint8_t>(buffer->data() + offset, length) : std::span<const std::uint8_t>();
  }
  [[nodiscard]] bool empty() const { return length == 0; }
};

// One camera connection: its socket, what is known of its stream, the latest
// pictures for the live views, and its recorder and WebRTC objects. Shared by
// the registry, the stream task and every request that looked it up.
class PraxenConnection {
 public:
  PraxenConnection(common::NetworkID id, std::shared_ptr<common::UdpListener> listener);

  const common::NetworkID NetworkID;
  const std::shared_ptr<common::UdpListener> Listener;
  std::atomic<StreamType> Type{StreamType::Unknown};
  std::atomic<bool> Ready{false};
  std::atomic<bool> RecordingFlag{false};
  const std::shared_ptr<recorder::Recorder> FileRecorder;
  std::atomic<std::shared_ptr<webrtcutil::PeerConnection>> PeerConnection;
  std::atomic<std::shared_ptr<webrtcutil::VideoTrack>> VideoTrack;

  Image LatestFrame;  // guarded by FrameMutex
  mutable std::shared_mutex FrameMutex;
  Image LatestLeftFrame;   // guarded by ZYRAMutex
  Image LatestRightFrame;  // guarded by ZYRAMutex
  mutable std::shared_mutex ZYRAMutex;
  mutable std::shared_mutex CutOffMutex;
  bool IsCutoff = false;  // guarded by CutOffMutex
  std::atomic<std::uint64_t> ByteCounter{0};
  std::atomic<double> BitrateMbps{0};
  // Quantization tables a Motion JPEG camera sent once and refers to later;
  // used by the stream task only.
  const std::shared_ptr<common::JpegTableCache> JpegTables = std::make_shared<common::JpegTableCache>();

  // Shuts the connection's activities down: the recording, the peer
  // connection, then the socket (which ends the stream task). Safe to repeat, also from two
  // threads at once. Neither removes the record from the registry nor clears
  // any field.
  void Close();

  // The fields read and written under their locks.
  [[nodiscard]] Image latestFrame() const;
  void publishFrame(Image image);
  [[nodiscard]] Image latestEye(bool right) const;
  void publishEyes(Image left, Image right);
  [[nodiscard]] bool isCutoff() const;
  [[nodiscard]] std::string Key() const { return NetworkID.String(); }
};

// A new record with its UDP socket bound to the address, or the socket's
// failure. The registry is not touched.
base::Result<std::shared_ptr<PraxenConnection>> NewPraxenConn(const common::NetworkID& address);

}  // namespace stream
