#include "backend/webrtcutil/liveness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace webrtcutil {
namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;

// One evaluation: at second `at`, the stack's state, the second of the
// viewer's last packet (or none), and the state to report.
struct Step {
  double at;
  IceState ice;
  std::optional<double> lastInbound;
  IceState want;
};

Clock::time_point t(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

void run(const char* name, const std::vector<Step>& steps, std::optional<double> checksAt = 0.0) {
  Liveness l;
  if (checksAt) l.ChecksStarted(t(*checksAt));
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::optional<Clock::time_point> last;
    if (s.lastInbound) last = t(*s.lastInbound);
    EXPECT_EQ(IceStateName(l.Judge(s.ice, t(s.at), last)), IceStateName(s.want)) << name << ", step " << i;
  }
}

using S = IceState;

TEST(Liveness, FollowsTheStackWhileTheViewerTalks) {
  run("steady", {{0.1, S::Checking, std::nullopt, S::Checking},
                 {0.2, S::Connected, 0.2, S::Connected},
                 {0.3, S::Completed, 0.3, S::Completed},
                 {60, S::Completed, 59.5, S::Completed},
                 {600, S::Completed, 599.9, S::Completed}});
}

TEST(Liveness, SilenceIsDisconnectedThenFailed) {
  run("vanished", {{1, S::Completed, 1, S::Completed},
                   {5.9, S::Completed, 1, S::Completed},
                   {6, S::Completed, 1, S::Disconnected},
                   {30.9, S::Completed, 1, S::Disconnected},
                   {31, S::Completed, 1, S::Failed},
                   // failed is final, even if packets came again
                   {32, S::Completed, 32, S::Failed}});
  run("comes back", {{1, S::Connected, 1, S::Connected},
                     {7, S::Connected, 1, S::Disconnected},
                     {8, S::Connected, 7.5, S::Connected}});
  // A viewer that never sends anything counts from the moment it connected.
  run("mute from the start", {{2, S::Connected, std::nullopt, S::Connected},
                              {6.9, S::Connected, std::nullopt, S::Connected},
                              {7, S::Connected, std::nullopt, S::Disconnected},
                              {32, S::Connected, std::nullopt, S::Failed}});
  // Packets before connecting (the DTLS handshake) do not shorten that.
  run("early packets", {{2, S::Connected, 0.5, S::Connected}, {6.9, S::Connected, 0.5, S::Connected}});
}

TEST(Liveness, ChecksThatNeverConnectFail) {
  run("no answer", {{1, S::Checking, std::nullopt, S::Checking},
                    {29.9, S::Checking, std::nullopt, S::Checking},
                    {30, S::Checking, std::nullopt, S::Failed}});
  run("stays new", {{30, S::New, std::nullopt, S::Failed}});
  // Before checks have started (no answer set yet) nothing fails by time.
  run("not started", {{3600, S::New, std::nullopt, S::New}}, std::nullopt);
  run("started late", {{10, S::New, std::nullopt, S::New}, {39, S::Checking, std::nullopt, S::Checking}}, 10.0);
}

TEST(Liveness, StackFailureIsFinalAndItsDisconnectIsKept) {
  run("stack fails",
      {{1, S::Connected, 1, S::Connected}, {2, S::Failed, 2, S::Failed}, {3, S::Connected, 3, S::Failed}});
  run("stack disconnects", {{1, S::Connected, 1, S::Connected},
                            {2, S::Disconnected, 2, S::Disconnected},
                            {31.5, S::Disconnected, 1.4, S::Failed}});
}

}  // namespace
}  // namespace webrtcutil
