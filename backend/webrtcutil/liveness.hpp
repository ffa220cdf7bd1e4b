#pragma once

#include <chrono>
#include <optional>

#include "backend/webrtcutil/webrtc.hpp"

namespace webrtcutil {

// The state reported for a viewer, from webrtcbin's ICE state and the time of
// the last packet the viewer sent. libnice on its own notices a vanished
// viewer late or never (its keep-alives expect no answer), so presence is
// judged here, as browsers do: silence of kDisconnectedAfter means
// "disconnected", of kFailedAfter "failed", and checks that have not
// connected kFailedAfter after they started mean "failed". "failed" is final.
class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  void ChecksStarted(Clock::time_point now);
  IceState Judge(IceState ice, Clock::time_point now, std::optional<Clock::time_point> lastInbound);

 private:
  std::optional<Clock::time_point> checksStarted_;
  std::optional<Clock::time_point> connectedAt_;
  bool failed_ = false;
};

}  // namespace webrtcutil
