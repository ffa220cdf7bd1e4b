/*
 * Drives the peer connection wrapper against an in-process TestViewer: SDP type names, which
 * descriptions SetRemoteDescription refuses, what a track does before it connects and after Close,
 * a full offer/answer with packet checks, the state handler's output, and a connection dropped
 * before its answer. The library is initialised once per suite through the fixture. The connecting
 * tests follow one order: CreatePeerConnection, AddVideoTrack, SetRemoteDescription with the
 * viewer's offer, CreateAnswer, GatheringComplete, SetLocalDescription, a wait for gathering, then
 * LocalDescription handed to the viewer's Answer.
 */
#include "backend/webrtcutil/webrtc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_viewer.hpp"

namespace webrtcutil {
namespace {

using namespace std::chrono_literals;

// The formats a viewer offers: one that is not the track's own (PT 102) and
// the track's own (PT 104), so the answer must pick 104.
constexpr const char* kViewerCaps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
    "packetization-mode=(string)1,profile-level-id=(string)42001f;"
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=104,"
    "packetization-mode=(string)0,profile-level-id=(string)42e01f";

class WebRtc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Init().has_value()); }
};

// Records the states a peer connection reports.
struct States {
  // Guards seen; cv is notified after every report so waitFor can re-check.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;

  // The handler captures this, so a States object must outlive every connection that can still
  // report to it.
  std::function<void(IceState)> handler() {
    return [this](IceState s) {
      std::lock_guard lock(m);
      seen.emplace_back(IceStateName(s));
      cv.notify_all();
    };
  }
  // Waits until one of the states has been reported.
  bool waitFor(std::initializer_list<std::string> states, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] {
      return std::any_of(states.begin(), states.end(),
                         [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
    });
  }
  // Returns a copy, so callers can inspect the list without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return seen;
  }
};

// A camera packet: PT 96, the camera's SSRC 0x11223344, marker as given,
// then a fake single-NAL payload carrying the sequence number.
std::vector<std::uint8_t> cameraPacket(std::uint16_t seq, bool marker) {
  // The low byte also goes into the payload, so each packet's body differs by its sequence number
  // as well.
  const auto hi = static_cast<std::uint8_t>(seq >> 8), lo = static_cast<std::uint8_t>(seq);
  // clang-format off
  return {
      0x80,                                                 // V=2, no padding, extension or CSRCs
      static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),  // marker, PT 96
      hi, lo,                                               // sequence number
      0x00, 0x01, 0x5f, 0x90,                               // timestamp 90000
      0x11, 0x22, 0x33, 0x44,                               // camera SSRC
      0x65, 0x88, lo, 0xaa, 0xbb,                           // IDR slice NAL header, then bytes
  };
  // clang-format on
}

// Parsing ignores case ("RollBack") but does not trim ("offer " is refused). The second loop
// checks that each name SdpTypeName produces parses back to the same type.
TEST_F(WebRtc, SdpTypeNamesInAnyCase) {
  const struct {
    const char* text;
    std::optional<SdpType> want;
  } cases[] = {{"offer", SdpType::Offer},       {"Offer", SdpType::Offer},   {"OFFER", SdpType::Offer},
               {"pranswer", SdpType::Pranswer}, {"answer", SdpType::Answer}, {"RollBack", SdpType::Rollback},
               {"video", std::nullopt},         {"", std::nullopt},          {"offer ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseSdpType(c.text), c.want) << c.text;
  for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
    EXPECT_EQ(ParseSdpType(SdpTypeName(t)), t);
  }
}

// Only an offer is accepted on a new connection. The other types are refused with their name
// quoted in the message. For the last row only the failure is checked, because its text comes from
// webrtcbin.
TEST_F(WebRtc, OnlyAnOfferWithH264CanBeApplied) {
  testing::TestViewer viewer(kViewerCaps);
  const std::string good = viewer.Offer();
  const struct {
    const char* name;
    SdpType type;
    std::string sdp;
    const char* error;
  } cases[] = {
      {"answer", SdpType::Answer, good, "a description of type \"answer\" cannot be applied to a new peer connection"},
      {"pranswer", SdpType::Pranswer, good,
       "a description of type \"pranswer\" cannot be applied to a new peer connection"},
      {"rollback", SdpType::Rollback, good,
       "a description of type \"rollback\" cannot be applied to a new peer connection"},
      {"not sdp", SdpType::Offer, "hello", "the text is not SDP"},
      {"no h264", SdpType::Offer,
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/SAVPF 96\r\n"
       "a=rtpmap:96 VP8/90000\r\n",
       "the offer has no H.264 video"},
      // H.264 but nothing ICE could use: webrtcbin itself refuses it.
      {"no ice credentials", SdpType::Offer,
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\n"
       "a=rtpmap:96 H264/90000\r\n",
       nullptr},
  };
  // A fresh connection with its track for each row keeps one refusal from affecting the next.
  for (const auto& c : cases) {
    auto pc = CreatePeerConnection();
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE(AddVideoTrack(**pc).has_value());
    auto st = (*pc)->SetRemoteDescription({c.type, c.sdp});
    ASSERT_FALSE(st.has_value()) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

// A second track is refused. A write before any connection succeeds while the packet is dropped.
// Close may be called twice. After Close, writes fail with an error IsClosedPipe recognises, and
// the other calls fail.
TEST_F(WebRtc, TrackDropsBeforeConnectionAndRefusesAfterClose) {
  auto pc = CreatePeerConnection();
  ASSERT_TRUE(pc.has_value());
  auto track = AddVideoTrack(**pc);
  ASSERT_TRUE(track.has_value());
  auto second = AddVideoTrack(**pc);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "the peer connection already has its video track");

  auto packet = cameraPacket(1, true);
  EXPECT_TRUE((*track)->WriteRTP(packet).has_value());  // not connected: dropped, no error
  // The waiter is taken before Close; WaitFor(0ms) only polls, and gathering cannot be complete
  // with no description set.
  auto gathered = (*pc)->GatheringComplete();
  EXPECT_FALSE(gathered.WaitFor(0ms));

  ASSERT_TRUE((*pc)->Close().has_value());
  EXPECT_TRUE((*pc)->Close().has_value());  // twice is harmless
  EXPECT_TRUE((*pc)->IsClosed());
  auto st = (*track)->WriteRTP(packet);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsClosedPipe(st.error()));
  // Nobody waits forever for gathering on a closed connection.
  EXPECT_TRUE(gathered.WaitFor(5s));
  EXPECT_FALSE((*pc)->SetRemoteDescription({SdpType::Offer, "v=0"}).has_value());
  EXPECT_FALSE((*pc)->CreateAnswer().has_value());
  EXPECT_FALSE(AddVideoTrack(**pc).has_value());
}

TEST_F(WebRtc, ViewerGetsCameraPacketsUnderItsPayloadTypeAndTheTrackSsrc) {
  testing::TestViewer viewer(kViewerCaps);
  auto pc = CreatePeerConnection();
  ASSERT_TRUE(pc.has_value());
  auto track = AddVideoTrack(**pc);
  ASSERT_TRUE(track.has_value());
  States states;
  // Registered before the offer is applied, so the first report recorded is "checking", as checked
  // near the end.
  OnIceState(**pc, states.handler());

  ASSERT_TRUE((*pc)->SetRemoteDescription({SdpType::Offer, viewer.Offer()}).has_value());
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, SdpType::Answer);
  // The waiter is obtained before SetLocalDescription starts gathering.
  auto gathered = (*pc)->GatheringComplete();
  ASSERT_TRUE((*pc)->SetLocalDescription(*answer).has_value());
  ASSERT_TRUE(gathered.WaitFor(10s));
  auto local = (*pc)->LocalDescription();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->type, SdpType::Answer);
  const std::string& sdp = local->sdp;
  // The track's own format, sent only, no feedback, named, with candidates.
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 104\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:104 H264/90000\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("packetization-mode=0"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendonly\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=msid:camera video\r\n"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("a=rtcp-fb"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << sdp;
  // Neither spelling of a TCP candidate may appear.
  EXPECT_EQ(sdp.find(" tcp "), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find(" TCP "), std::string::npos) << sdp;

  ASSERT_TRUE(viewer.Answer(sdp));
  // webrtcbin may pass from "checking" straight to "completed".
  ASSERT_TRUE(states.waitFor({"connected", "completed"}, 10s)) << ::testing::PrintToString(states.all());

  // Write until the viewer receives (DTLS may finish a moment after ICE).
  std::uint16_t seq = 1000;
  // At most 500 writes, polling 10 ms each, until the first packet arrives; every third sequence
  // number carries the marker.
  for (int i = 0; i < 500 && !viewer.WaitPackets(1, 10ms); ++i, ++seq) {
    ASSERT_TRUE((*track)->WriteRTP(cameraPacket(seq, seq % 3 == 0)).has_value());
  }
  // Packets written while DTLS was settling may be lost, so the exact checks start from the next
  // sequence number. With seq starting at 1000 and at most about 530 writes, the 16-bit comparison
  // never wraps.
  const std::uint16_t first = seq;
  for (int i = 0; i < 30; ++i, ++seq) ASSERT_TRUE((*track)->WriteRTP(cameraPacket(seq, seq % 3 == 0)).has_value());
  ASSERT_TRUE(viewer.WaitPacketsFrom(first, 30, 5s));

  // Each received packet must equal the written one except for the payload type and SSRC. The
  // sequence number, timestamp, marker and payload all pass through unchanged.
  const std::uint32_t ssrc = (*track)->Ssrc();
  int checked = 0;
  for (const auto& got : viewer.Packets()) {
    ASSERT_GE(got.size(), 12u);
    auto n = static_cast<std::uint16_t>((got[2] << 8) | got[3]);
    if (n < first) continue;
    auto want = cameraPacket(n, n % 3 == 0);
    // Byte 1: the viewer's payload type 104 with the camera's marker bit.
    want[1] = static_cast<std::uint8_t>((want[1] & 0x80) | 104);
    // Bytes 8-11: the track's SSRC.
    want[8] = static_cast<std::uint8_t>(ssrc >> 24);
    want[9] = static_cast<std::uint8_t>(ssrc >> 16);
    want[10] = static_cast<std::uint8_t>(ssrc >> 8);
    want[11] = static_cast<std::uint8_t>(ssrc);
    EXPECT_EQ(got, want) << "packet " << n;
    ++checked;
  }
  EXPECT_GE(checked, 30);

  // Closing reports "closed" last; the track then refuses with a closed pipe.
  ASSERT_TRUE((*pc)->Close().has_value());
  // "closed" must be reported exactly once and last, after "checking" was first.
  ASSERT_TRUE(states.waitFor({"closed"}, 5s));
  auto seen = states.all();
  EXPECT_EQ(seen.front(), "checking");
  EXPECT_EQ(seen.back(), "closed");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "closed"), 1);
  auto st = (*track)->WriteRTP(cameraPacket(seq, false));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsClosedPipe(st.error()));
}

// On "closed" the handler prints one line to stdout and calls the listener once. A second Close
// produces neither again.
TEST_F(WebRtc, StateHandlerPrintsAndClosesTheListenerOnClose) {
  auto pc = CreatePeerConnection();
  ASSERT_TRUE(pc.has_value());
  std::mutex m;
  std::condition_variable cv;
  int listenerCloses = 0;
  ::testing::internal::CaptureStdout();
  PeerConnectionState(**pc, [&] {
    std::lock_guard lock(m);
    ++listenerCloses;
    cv.notify_all();
  });
  ASSERT_TRUE((*pc)->Close().has_value());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return listenerCloses > 0; }));
  }
  ASSERT_TRUE((*pc)->Close().has_value());
  std::this_thread::sleep_for(100ms);  // a second report would have run by now
  // The expected text includes the space before the line feed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Connection State has changed closed \n");
  EXPECT_EQ(listenerCloses, 1);
}

// A null listener is accepted, and the line is still printed.
TEST_F(WebRtc, StateHandlerWithoutListener) {
  auto pc = CreatePeerConnection();
  ASSERT_TRUE(pc.has_value());
  ::testing::internal::CaptureStdout();
  PeerConnectionState(**pc, nullptr);
  ASSERT_TRUE((*pc)->Close().has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Connection State has changed closed \n");
}

// Counting after WaitDisposals keeps disposals from earlier tests out of the baseline. The
// connection here is destroyed without Close, and its pipeline is still disposed, but no state at
// all reaches the handler, unlike the explicit Close in the viewer test.
TEST_F(WebRtc, ConnectionDroppedBeforeItsAnswerIsStoppedQuietly) {
  WaitDisposals();
  const int before = LivePipelines();
  States states;
  {
    auto pc = CreatePeerConnection();
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE(AddVideoTrack(**pc).has_value());
    OnIceState(**pc, states.handler());
    EXPECT_EQ(LivePipelines(), before + 1);
  }
  WaitDisposals();
  EXPECT_EQ(LivePipelines(), before);
  // Let posted reports run: nothing, not even "closed", is reported.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(states.all().empty());
}

}  // namespace
}  // namespace webrtcutil
