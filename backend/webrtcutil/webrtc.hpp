#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/webrtcutil/track.hpp"
#include "base/error.hpp"

// The WebRTC view of one H.264 camera, on GStreamer's webrtcbin: one pipeline
// (appsrc ! webrtcbin) per peer connection, answering the viewer's offer with
// every local ICE candidate already in the answer (no trickle ICE).
//
// Threads: Init() starts one GLib main-loop thread, on which every ICE state
// report and gathering notification is delivered, and one disposal thread,
// which stops pipelines; nothing is ever torn down on a webrtcbin thread.
namespace webrtcutil {

// Loads GStreamer, checks that every element the view needs is installed,
// starts the two threads above and makes the DTLS certificate now, so that
// the first viewer does not wait for it. Call once at start-up; later calls
// return the first call's result.
base::Status Init();

enum class SdpType { Offer, Pranswer, Answer, Rollback };

// "offer", "pranswer", "answer", "rollback" in any letter case; none otherwise.
std::optional<SdpType> ParseSdpType(std::string_view text);
std::string_view SdpTypeName(SdpType type);

// A session description in the form WebRTC engines exchange it.
struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// ICE connection states, named as WebRTC engines name them (IceStateName).
enum class IceState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
std::string_view IceStateName(IceState state);

// What a viewer must keep doing to count as present once connected: packets
// from it (its RTCP reports arrive about once a second) at least this often.
// Silence for kDisconnectedAfter is reported as "disconnected", for
// kFailedAfter as "failed"; a viewer whose checks have not connected
// kFailedAfter after the answer was set is "failed" as well.
inline constexpr std::chrono::seconds kDisconnectedAfter{5};
inline constexpr std::chrono::seconds kFailedAfter{30};

// A one-shot signal that some thread may wait on or attach a callback to.
class Completion {
 public:
  struct State;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Wait() const;
  // True when done within the time given.
  bool WaitFor(std::chrono::milliseconds limit) const;
  // Runs fn once: at once on this thread when already done, else on the
  // view's main-loop thread. fn must not block.
  void OnDone(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> state_;
};

struct Session;

// One peer connection (one viewer). Safe to use from any thread; Close may
// be called at any time, also from inside the ICE state handler.
class RtcPeerConnection final : public PeerConnection {
 public:
  explicit RtcPeerConnection(std::shared_ptr<Session> session);
  ~RtcPeerConnection() override;
  RtcPeerConnection(const RtcPeerConnection&) = delete;
  RtcPeerConnection& operator=(const RtcPeerConnection&) = delete;

  // Applies the viewer's description. Only an offer can be applied to a new
  // peer connection; other types, text that is not SDP and an offer without
  // H.264 video fail here.
  base::Status SetRemoteDescription(const SessionDescription& remote);
  // The answer to the applied offer, without RTCP feedback lines.
  base::Result<SessionDescription> CreateAnswer();
  // The signal that ICE gathering has completed (or that the connection was
  // closed first, so that nobody waits forever). Take it before
  // SetLocalDescription so that an early completion is not missed.
  Completion GatheringComplete();
  // Sets the answer as local description, which starts gathering.
  base::Status SetLocalDescription(const SessionDescription& local);
  // The current local description, with the gathered candidates in it.
  base::Result<SessionDescription> LocalDescription();

  base::Status Close() override;
  bool IsClosed() const;

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
};

// The connection's one H.264 track: a static RTP track fed whole camera
// packets.
class RtcVideoTrack final : public VideoTrack {
 public:
  explicit RtcVideoTrack(std::shared_ptr<Session> session);
  // Sends the packet with the payload type negotiated with the viewer and
  // this track's SSRC written into its header; sequence number, timestamp,
  // marker and payload pass unchanged. Before the connection is up the packet
  // is dropped without error; after Close it fails with broken_pipe.
  base::Status WriteRTP(std::span<const std::uint8_t> packet) override;

  std::uint32_t Ssrc() const;

 private:
  std::shared_ptr<Session> session_;
};

// A new peer connection with an empty configuration: no STUN or TURN server.
base::Result<std::shared_ptr<RtcPeerConnection>> CreatePeerConnection();

// Adds the H.264 video track (clock 90000, track id "video", the fixed
// stream label kStreamLabel, no RTCP feedback). One per connection.
base::Result<std::shared_ptr<RtcVideoTrack>> AddVideoTrack(RtcPeerConnection& pc);
inline constexpr std::string_view kTrackId = "video";
inline constexpr std::string_view kStreamLabel = "camera";
inline constexpr std::string_view kTrackFmtp = "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f";

// Installs the ICE state handler: it prints "Connection State has changed
// <state> " and, on "failed" or "closed", closes the peer connection and
// calls closeListener (which may be empty). The handler runs on the view's
// main-loop thread.
void PeerConnectionState(RtcPeerConnection& pc, std::function<void()> closeListener);

// What PeerConnectionState builds on: fn receives every reported state
// change, "closed" last, on the main-loop thread; it replaces any earlier
// handler.
void OnIceState(RtcPeerConnection& pc, std::function<void(IceState)> fn);

// For tests and the leak check: peer connections whose pipeline still exists
// (closed ones count until their disposal has finished), and a wait until
// every disposal handed over so far has finished.
int LivePipelines();
void WaitDisposals();

}  // namespace webrtcutil
