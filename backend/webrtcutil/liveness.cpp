/*
 * Judges a viewer's presence from webrtcbin's ICE state and its last inbound packet. ChecksStarted
 * keeps only its first time, and Judge, called repeatedly, measures silence and latches failure so
 * every later call returns Failed.
 */
#include "backend/webrtcutil/liveness.hpp"

#include <algorithm>

namespace webrtcutil {

void Liveness::ChecksStarted(Clock::time_point now) {
  if (!checksStarted_) checksStarted_ = now;
}

IceState Liveness::Judge(IceState ice, Clock::time_point now, std::optional<Clock::time_point> lastInbound) {
  if (failed_) return IceState::Failed;
  switch (ice) {
    case IceState::Failed:
      failed_ = true;
      return IceState::Failed;
    case IceState::Closed:
      return IceState::Closed;
    case IceState::Connected:
    case IceState::Completed:
    case IceState::Disconnected: {
      if (!connectedAt_) connectedAt_ = now;
      // Silence counts from the later of first connection and last packet, so a packet at 4 s with
      // connection at 10 s measures from 10 s.
      Clock::time_point last = std::max(*connectedAt_, lastInbound.value_or(*connectedAt_));
      auto silence = now - last;
      if (silence >= kFailedAfter) {
        failed_ = true;
        return IceState::Failed;
      }
      if (silence >= kDisconnectedAfter) return IceState::Disconnected;
      return ice;
    }
    case IceState::New:
    case IceState::Checking:
      if (!connectedAt_ && checksStarted_ && now - *checksStarted_ >= kFailedAfter) {
        failed_ = true;
        return IceState::Failed;
      }
      return ice;
  }
  return ice;
}

}  // namespace webrtcutil
