#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

// What the stream side needs of the WebRTC view: a track that takes the
// camera's RTP packets, and a peer connection that can be closed. The
// GStreamer implementation lives beside this header; tests use fakes.
namespace webrtcutil {

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Sends one whole RTP packet to the peer. Fails with a code equal to
  // std::errc::broken_pipe (see IsClosedPipe) once the peer's transport has
  // been closed; before the connection is up packets are dropped silently.
  virtual base::Status WriteRTP(std::span<const std::uint8_t> packet) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Closes the connection; closing twice is harmless.
  virtual base::Status Close() = 0;
};

inline bool IsClosedPipe(const base::Error& e) { return e.is(std::errc::broken_pipe); }

}  // namespace webrtcutil
