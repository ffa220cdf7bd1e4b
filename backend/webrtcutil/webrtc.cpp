#include "backend/webrtcutil/webrtc.hpp"

#define GST_USE_UNSTABLE_API 1  // the webrtc library's headers ask for it
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "backend/webrtcutil/addresses.hpp"
#include "backend/webrtcutil/gobj.hpp"
#include "backend/webrtcutil/liveness.hpp"
#include "backend/webrtcutil/runtime.hpp"
#include "backend/webrtcutil/sdp.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace webrtcutil {

using Element = Owned<GstElement, gst_object_unref>;
using Caps = Owned<GstCaps, gst_caps_unref>;
using Promise = Owned<GstPromise, gst_promise_unref>;
using Structure = Owned<GstStructure, gst_structure_free>;
using Description = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using Transceiver = Owned<GstWebRTCRTPTransceiver, gst_object_unref>;
using Source = Owned<GSource, g_source_unref>;
using Text = Owned<gchar, g_free>;
using Clock = Liveness::Clock;

// ---------------------------------------------------------------------------
// Completion

struct Completion::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::function<void()>> then;

  void fire() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(m);
      if (done) return;
      done = true;
      run.swap(then);
    }
    cv.notify_all();
    for (auto& fn : run) runtime::Post(std::move(fn));
  }
};

void Completion::Wait() const {
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Completion::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void Completion::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->m);
    if (!state_->done) {
      state_->then.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---------------------------------------------------------------------------
// Names

std::optional<SdpType> ParseSdpType(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower == "offer") return SdpType::Offer;
  if (lower == "pranswer") return SdpType::Pranswer;
  if (lower == "answer") return SdpType::Answer;
  if (lower == "rollback") return SdpType::Rollback;
  return std::nullopt;
}

std::string_view SdpTypeName(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return "offer";
    case SdpType::Pranswer:
      return "pranswer";
    case SdpType::Answer:
      return "answer";
    case SdpType::Rollback:
      return "rollback";
  }
  return "offer";
}

std::string_view IceStateName(IceState state) {
  switch (state) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Completed:
      return "completed";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Failed:
      return "failed";
    case IceState::Closed:
      return "closed";
  }
  return "new";
}

namespace {

IceState fromGst(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceState::Closed;
  }
  return IceState::New;
}

GstWebRTCSDPType toGst(SdpType t) {
  switch (t) {
    case SdpType::Offer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SdpType fromGst(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      return SdpType::Offer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      return SdpType::Pranswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      return SdpType::Answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      return SdpType::Rollback;
  }
  return SdpType::Offer;
}

std::atomic<int> livePipelines{0};

// One SSRC for every track of the process, chosen at random once. Each peer
// connection is an RTP session of its own, so tracks need not differ; and
// webrtcbin turns every "a=ssrc:<n>" it meets into a GLib quark, which lives
// until the process ends: a fresh SSRC per viewer would grow memory forever.
std::uint32_t processSsrc() {
  static const std::uint32_t ssrc = static_cast<std::uint32_t>(std::random_device{}());
  return ssrc;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One reply of a webrtcbin promise, waited on by the calling thread. The
// promise's change function records the reply; its destroy notify ends the
// wait too, so a promise dropped unanswered (pipeline stopping) cannot hang
// the caller; so does closing the connection.
struct PromiseWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Structure reply;

  void finish(GstPromise* promise) {
    std::lock_guard lock(m);
    if (done) return;
    if (promise != nullptr && gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
      const GstStructure* r = gst_promise_get_reply(promise);
      if (r != nullptr) reply.reset(gst_structure_copy(r));
    }
    done = true;
    cv.notify_all();
  }
};

void promiseChanged(GstPromise* promise, gpointer data) {
  (*static_cast<std::shared_ptr<PromiseWait>*>(data))->finish(promise);
}

void promiseGone(gpointer data) {
  auto* w = static_cast<std::shared_ptr<PromiseWait>*>(data);
  (*w)->finish(nullptr);
  delete w;
}

// The text of the "error" a webrtcbin promise replies with, if any.
std::optional<std::string> replyError(const GstStructure* reply) {
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  Owned<GError, g_error_free> err(raw);
  return std::string(err ? err.get()->message : "unknown error");
}

}  // namespace

// ---------------------------------------------------------------------------
// Session: the state of one peer connection, shared by its handle, its track
// and (weakly) by every C callback.

struct Session : std::enable_shared_from_this<Session> {
  using Weak = std::weak_ptr<Session>;

  // Fixed once made; the pipeline goes to the disposal thread on close.
  std::mutex m;                                   // guards the members marked (m)
  Element pipeline;                               // (m)
  Element webrtc;                                 // (m)
  Element appsrc;                                 // set once by AddVideoTrack, before use by writers
  Transceiver transceiver;                        // (m)
  Source timer;                                   // (m)
  std::shared_ptr<Session> self;                  // (m) keeps a connection in use alive without handles
  std::vector<std::weak_ptr<PromiseWait>> waits;  // (m)
  std::function<void(IceState)> handler;          // (m)
  bool remoteApplied = false;                     // (m)
  bool hasTrack = false;                          // (m)
  unsigned trackSection = 0;                      // (m) the offer's media section the track answers
  std::shared_ptr<Completion::State> gathered = std::make_shared<Completion::State>();

  const std::uint32_t ssrc = processSsrc();
  std::atomic<std::uint8_t> payloadType{96};
  std::atomic<bool> closed{false};
  std::atomic<bool> flowing{false};
  std::atomic<std::int64_t> lastInboundNs{0};

  // Main-loop thread only.
  IceState ice = IceState::New;  // webrtcbin's latest
  Liveness liveness;
  std::optional<IceState> reported;

  ~Session() {
    // Dropped by everyone without Close: stop the pipeline quietly, off
    // whatever thread let go last (possibly a webrtcbin one).
    if (timer) g_source_destroy(timer.get());
    disposeInto(std::move(pipeline), std::move(webrtc), std::move(appsrc), std::move(transceiver));
  }

  static void disposeInto(Element pipe, Element rtc, Element src, Transceiver trans) {
    if (!pipe) return;
    runtime::Dispose([pipe = std::make_shared<Element>(std::move(pipe)),
                      rtc = std::make_shared<Element>(std::move(rtc)), src = std::make_shared<Element>(std::move(src)),
                      trans = std::make_shared<Transceiver>(std::move(trans))]() mutable {
      gst_element_set_state(pipe->get(), GST_STATE_NULL);
      trans->reset();
      src->reset();
      rtc->reset();
      pipe->reset();
      livePipelines.fetch_sub(1);
    });
  }

  // The webrtcbin element with a reference of its own, unless closed.
  Element rtcRef() {
    std::lock_guard lock(m);
    if (closed || !webrtc) return {};
    return Element(GST_ELEMENT(gst_object_ref(webrtc.get())));
  }

  // Emits one of webrtcbin's promise-taking actions and waits for the reply.
  base::Result<Structure> await(const std::function<void(GstPromise*)>& emit) {
    auto wait = std::make_shared<PromiseWait>();
    {
      std::lock_guard lock(m);
      std::erase_if(waits, [](const auto& w) { return w.expired(); });
      waits.push_back(wait);
    }
    {
      Promise promise(
          gst_promise_new_with_change_func(promiseChanged, new std::shared_ptr<PromiseWait>(wait), promiseGone));
      emit(promise.get());
    }
    std::unique_lock lock(wait->m);
    wait->cv.wait(lock, [&] { return wait->done || closed.load(); });
    if (!wait->done) return base::fail("the peer connection was closed");
    if (auto err = replyError(wait->reply.get())) return base::fail(*err);
    return std::move(wait->reply);
  }

  base::Status close() {
    if (closed.exchange(true)) return {};
    flowing = false;
    Element pipe, rtc;
    Transceiver trans;
    std::shared_ptr<Session> keep;
    std::function<void(IceState)> h;
    std::vector<std::weak_ptr<PromiseWait>> ws;
    {
      std::lock_guard lock(m);
      pipe = std::move(pipeline);
      rtc = std::move(webrtc);
      trans = std::move(transceiver);
      keep = std::move(self);
      h = handler;
      ws.swap(waits);
      if (timer) g_source_destroy(timer.get());
    }
    for (auto& w : ws) {
      if (auto p = w.lock()) {
        std::lock_guard lock(p->m);
        p->cv.notify_all();
      }
    }
    gathered->fire();
    // "closed" comes after every report already queued; reports queued later
    // see the flag and stay silent.
    if (h) runtime::Post([h = std::move(h)] { h(IceState::Closed); });
    // The appsrc stays with the session: a writer may be pushing into it
    // right now. A stopped appsrc refuses buffers harmlessly.
    disposeInto(std::move(pipe), std::move(rtc), Element(), std::move(trans));
    return {};
  }

  // Main-loop thread: turns the stack's state and the viewer's silence into
  // the reported state, and reports changes.
  void evaluate() {
    if (closed) return;
    std::int64_t last = lastInboundNs.load();
    std::optional<Clock::time_point> lastInbound;
    if (last != 0) lastInbound = Clock::time_point(std::chrono::nanoseconds(last));
    IceState s = liveness.Judge(ice, Clock::now(), lastInbound);
    if (reported == s || (!reported && s == IceState::New)) {
      reported = s;
      return;
    }
    reported = s;
    std::function<void(IceState)> h;
    std::shared_ptr<Session> keep;
    {
      std::lock_guard lock(m);
      h = handler;
      // A failed connection no longer keeps itself alive: the handler (or
      // its owner) decides about it now.
      if (s == IceState::Failed) keep = std::move(self);
    }
    if (h) h(s);
  }

  // Every change is posted with its value, so that quick successions
  // (connected, then completed) are each reported.
  static void postIceState(const Weak& weak, IceState state) {
    runtime::Post([weak, state] {
      if (auto s = weak.lock()) {
        s->ice = state;
        s->evaluate();
      }
    });
  }

  // --- C callbacks: each gets a heap weak reference as user data.

  static Weak& weakOf(gpointer data) { return *static_cast<Weak*>(data); }
  static void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
  static void freeWeakPlain(gpointer data) { delete static_cast<Weak*>(data); }

  static void onIceConnectionState(GstElement* rtc, GParamSpec*, gpointer data) {
    auto s = weakOf(data).lock();
    if (!s) return;
    GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(rtc, "ice-connection-state", &st, nullptr);
    postIceState(s, fromGst(st));
  }

  static void onConnectionState(GstElement* rtc, GParamSpec*, gpointer data) {
    auto s = weakOf(data).lock();
    if (!s) return;
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(rtc, "connection-state", &st, nullptr);
    // Packets flow from the moment DTLS has keys; before that webrtcbin
    // would hold them back and burst stale frames on connect.
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !s->closed) s->flowing = true;
  }

  static void onGatheringState(GstElement* rtc, GParamSpec*, gpointer data) {
    auto s = weakOf(data).lock();
    if (!s) return;
    GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(rtc, "ice-gathering-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) s->gathered->fire();
  }

  // Media from the viewer is of no interest, but an unlinked pad would stop
  // the pipeline with not-linked: sink it.
  static void onPadAdded(GstElement* rtc, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    Owned<GstObject, gst_object_unref> parent(gst_element_get_parent(rtc));
    if (!parent) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    if (!gst_bin_add(GST_BIN(parent.get()), sink)) {
      gst_object_unref(gst_object_ref_sink(sink));
      return;
    }
    Owned<GstPad, gst_object_unref> sinkPad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sinkPad.get());
    gst_element_sync_state_with_parent(sink);
  }

  static GstPadProbeReturn onInbound(GstPad*, GstPadProbeInfo*, gpointer data) {
    if (auto s = weakOf(data).lock()) s->lastInboundNs = nowNs();
    return GST_PAD_PROBE_OK;
  }

  static gboolean onTick(gpointer data) {
    auto s = weakOf(data).lock();
    if (!s || s->closed) return G_SOURCE_REMOVE;
    s->evaluate();
    return G_SOURCE_CONTINUE;
  }

  void connect(GstElement* rtc, const char* signal, GCallback cb) {
    g_signal_connect_data(rtc, signal, cb, new Weak(weak_from_this()), freeWeak, GConnectFlags(0));
  }

  // Watches every packet the viewer sends (DTLS, SRTP, SRTCP) as it leaves
  // libnice: the viewer's presence.
  void watchInbound(GstElement* rtc) {
    Owned<GstIterator, gst_iterator_free> it(gst_bin_iterate_all_by_element_factory_name(GST_BIN(rtc), "nicesrc"));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
      auto* src = GST_ELEMENT(g_value_get_object(&item));
      Owned<GstPad, gst_object_unref> pad(gst_element_get_static_pad(src, "src"));
      if (pad) {
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onInbound, new Weak(weak_from_this()), freeWeakPlain);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
  }
};

// ---------------------------------------------------------------------------
// Public operations

base::Status Init() { return runtime::Start(); }

int LivePipelines() { return livePipelines.load(); }
void WaitDisposals() { runtime::WaitDisposals(); }

RtcPeerConnection::RtcPeerConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
RtcPeerConnection::~RtcPeerConnection() = default;

bool RtcPeerConnection::IsClosed() const { return session_->closed; }

base::Status RtcPeerConnection::Close() { return session_->close(); }

Completion RtcPeerConnection::GatheringComplete() { return Completion(session_->gathered); }

base::Result<std::shared_ptr<RtcPeerConnection>> CreatePeerConnection() {
  if (!runtime::Started()) return base::fail("the WebRTC stack is not initialised");
  auto session = std::make_shared<Session>();
  Element pipeline(gst_pipeline_new(nullptr));
  Element webrtc(gst_element_factory_make("webrtcbin", nullptr));
  if (!pipeline || !webrtc) return base::fail("cannot create the WebRTC pipeline");
  gst_object_ref_sink(pipeline.get());
  gst_object_ref_sink(webrtc.get());
  if (!gst_bin_add(GST_BIN(pipeline.get()), webrtc.get())) return base::fail("cannot assemble the WebRTC pipeline");
  // Messages of this pipeline interest nobody; unread they would pile up.
  {
    Owned<GstBus, gst_object_unref> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_flushing(bus.get(), TRUE);
  }
  g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // ICE: host candidates on the chosen addresses only, UDP only, and never
  // UPnP (it would send multicast off the machine and slows gathering).
  Owned<GstWebRTCICE, gst_object_unref> ice;
  g_object_get(webrtc.get(), "ice-agent", ice.out(), nullptr);
  if (!ice) return base::fail("webrtcbin has no ICE agent");
  g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  Owned<NiceAgent, g_object_unref> agent;
  g_object_get(ice.get(), "agent", agent.out(), nullptr);
  if (!agent) return base::fail("webrtcbin's ICE agent is not libnice");
  g_object_set(agent.get(), "upnp", FALSE, "ice-tcp", FALSE, nullptr);
  for (const std::string& addr : CandidateAddresses()) {
    NiceAddress a;
    nice_address_init(&a);
    if (nice_address_set_from_string(&a, addr.c_str())) nice_agent_add_local_address(agent.get(), &a);
  }

  session->connect(webrtc.get(), "notify::ice-connection-state", G_CALLBACK(Session::onIceConnectionState));
  session->connect(webrtc.get(), "notify::connection-state", G_CALLBACK(Session::onConnectionState));
  session->connect(webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(Session::onGatheringState));
  g_signal_connect(webrtc.get(), "pad-added", G_CALLBACK(Session::onPadAdded), nullptr);

  session->pipeline = std::move(pipeline);
  session->webrtc = std::move(webrtc);
  livePipelines.fetch_add(1);
  return std::make_shared<RtcPeerConnection>(std::move(session));
}

base::Result<std::shared_ptr<RtcVideoTrack>> AddVideoTrack(RtcPeerConnection& pc) {
  Session& s = *pc.session();
  std::lock_guard lock(s.m);
  if (s.closed || !s.webrtc) return base::fail("the peer connection is closed");
  if (s.hasTrack) return base::fail("the peer connection already has its video track");
  Element src(gst_element_factory_make("appsrc", nullptr));
  if (!src) return base::fail("cannot create the track's source");
  gst_object_ref_sink(src.get());
  // Live and self-timestamping; a bounded queue that drops new packets when
  // the network cannot keep up, rather than growing.
  g_object_set(src.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "max-bytes",
               guint64{1} << 20, nullptr);
  gst_app_src_set_leaky_type(GST_APP_SRC(src.get()), GST_APP_LEAKY_TYPE_UPSTREAM);
  // The bin takes a reference of its own; ours stays with the session.
  if (!gst_bin_add(GST_BIN(s.pipeline.get()), src.get())) {
    return base::fail("cannot add the track's source");
  }
  Owned<GstPad, gst_object_unref> sinkPad(gst_element_request_pad_simple(s.webrtc.get(), "sink_%u"));
  Owned<GstPad, gst_object_unref> srcPad(gst_element_get_static_pad(src.get(), "src"));
  if (!sinkPad || !srcPad || gst_pad_link(srcPad.get(), sinkPad.get()) != GST_PAD_LINK_OK) {
    return base::fail("cannot link the track to the peer connection");
  }
  g_object_set(sinkPad.get(), "msid", std::string(kStreamLabel).c_str(), nullptr);
  Transceiver trans;
  g_object_get(sinkPad.get(), "transceiver", trans.out(), nullptr);
  if (!trans) return base::fail("the track has no transceiver");
  g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  s.appsrc = std::move(src);
  s.transceiver = std::move(trans);
  s.hasTrack = true;
  return std::make_shared<RtcVideoTrack>(pc.session());
}

void OnIceState(RtcPeerConnection& pc, std::function<void(IceState)> fn) {
  std::lock_guard lock(pc.session()->m);
  pc.session()->handler = std::move(fn);
}

void PeerConnectionState(RtcPeerConnection& pc, std::function<void()> closeListener) {
  std::weak_ptr<Session> weak = pc.session();
  OnIceState(pc, [weak, closeListener = std::move(closeListener)](IceState state) {
    base::log::out(base::cat("Connection State has changed ", IceStateName(state), " "));
    if (state != IceState::Failed && state != IceState::Closed) return;
    if (auto s = weak.lock()) {
      if (auto st = s->close(); !st) base::log::out(base::cat("PC Close Warning: ", st.error().text()));
    }
    if (closeListener) closeListener();
  });
}

base::Status RtcPeerConnection::SetRemoteDescription(const SessionDescription& remote) {
  Session& s = *session_;
  if (remote.type != SdpType::Offer) {
    return base::fail(base::cat("a description of type \"", SdpTypeName(remote.type),
                                "\" cannot be applied to a new peer connection"));
  }
  auto sdp = ParseSdp(remote.sdp);
  if (!sdp) return base::fail(sdp.error());
  auto choice = ChooseH264(*sdp->get());
  if (!choice) return base::fail(choice.error());

  Element rtc;
  Element pipe;
  {
    std::lock_guard lock(s.m);
    if (s.closed || !s.webrtc) return base::fail("the peer connection is closed");
    if (s.remoteApplied) return base::fail("the peer connection already has a remote description");
    s.remoteApplied = true;
    rtc.reset(GST_ELEMENT(gst_object_ref(s.webrtc.get())));
    pipe.reset(GST_ELEMENT(gst_object_ref(s.pipeline.get())));
    if (s.hasTrack) {
      // The offer's own H.264 format, so that webrtcbin's strict format
      // matching pairs the track with the offered section.
      GstStructure* st = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                           G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                           G_TYPE_INT, int{choice->payloadType}, "ssrc", G_TYPE_UINT, s.ssrc, nullptr);
      if (!choice->packetizationMode.empty()) {
        gst_structure_set(st, "packetization-mode", G_TYPE_STRING, choice->packetizationMode.c_str(), nullptr);
      }
      if (!choice->profileLevelId.empty()) {
        gst_structure_set(st, "profile-level-id", G_TYPE_STRING, choice->profileLevelId.c_str(), nullptr);
      }
      Caps caps(gst_caps_new_empty());
      gst_caps_append_structure(caps.get(), st);
      g_object_set(s.appsrc.get(), "caps", caps.get(), nullptr);
      g_object_set(s.transceiver.get(), "codec-preferences", caps.get(), nullptr);
      s.payloadType = choice->payloadType;
      s.trackSection = choice->mediaIndex;
    }
  }
  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::fail("the WebRTC pipeline does not start");
  }
  Description desc(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp->release()));
  auto reply =
      s.await([&](GstPromise* p) { g_signal_emit_by_name(rtc.get(), "set-remote-description", desc.get(), p); });
  if (!reply) return base::fail(reply.error());
  return {};
}

base::Result<SessionDescription> RtcPeerConnection::CreateAnswer() {
  Element rtc = session_->rtcRef();
  if (!rtc) return base::fail("the peer connection is closed");
  auto reply = session_->await([&](GstPromise* p) { g_signal_emit_by_name(rtc.get(), "create-answer", nullptr, p); });
  if (!reply) return base::fail(reply.error());
  Description answer;
  if (!reply->get() ||
      !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer.out(), nullptr) ||
      !answer) {
    return base::fail("webrtcbin gave no answer");
  }
  Text text(gst_sdp_message_as_text(answer.get()->sdp));
  if (!text) return base::fail("the answer cannot be written as SDP");
  std::string sdp = StripRtcpFeedback(text.get());
  {
    std::lock_guard lock(session_->m);
    if (session_->hasTrack) sdp = NameTrack(sdp, session_->trackSection, kStreamLabel, kTrackId);
  }
  return SessionDescription{SdpType::Answer, std::move(sdp)};
}

base::Status RtcPeerConnection::SetLocalDescription(const SessionDescription& local) {
  Session& s = *session_;
  auto sdp = ParseSdp(local.sdp);
  if (!sdp) return base::fail(sdp.error());
  Element rtc = s.rtcRef();
  if (!rtc) return base::fail("the peer connection is closed");
  Description desc(gst_webrtc_session_description_new(toGst(local.type), sdp->release()));
  auto reply =
      s.await([&](GstPromise* p) { g_signal_emit_by_name(rtc.get(), "set-local-description", desc.get(), p); });
  if (!reply) return base::fail(reply.error());

  // Checks start now: from here the connection keeps itself alive until it
  // fails or is closed, and its presence is watched.
  s.watchInbound(rtc.get());
  std::weak_ptr<Session> weak = session_;
  runtime::Post([weak] {
    if (auto p = weak.lock()) p->liveness.ChecksStarted(Clock::now());
  });
  std::lock_guard lock(s.m);
  if (s.closed) return {};
  s.self = session_;
  if (!s.timer) {
    s.timer.reset(g_timeout_source_new(500));
    g_source_set_callback(s.timer.get(), Session::onTick, new std::weak_ptr<Session>(weak), Session::freeWeakPlain);
    g_source_attach(s.timer.get(), runtime::Context());
  }
  return {};
}

base::Result<SessionDescription> RtcPeerConnection::LocalDescription() {
  Element rtc = session_->rtcRef();
  if (!rtc) return base::fail("the peer connection is closed");
  Description desc;
  g_object_get(rtc.get(), "local-description", desc.out(), nullptr);
  if (!desc || desc.get()->sdp == nullptr) return base::fail("there is no local description");
  Text text(gst_sdp_message_as_text(desc.get()->sdp));
  if (!text) return base::fail("the local description cannot be written as SDP");
  return SessionDescription{fromGst(desc.get()->type), std::string(text.get())};
}

// ---------------------------------------------------------------------------
// Track

RtcVideoTrack::RtcVideoTrack(std::shared_ptr<Session> session) : session_(std::move(session)) {}

std::uint32_t RtcVideoTrack::Ssrc() const { return session_->ssrc; }

base::Status RtcVideoTrack::WriteRTP(std::span<const std::uint8_t> packet) {
  Session& s = *session_;
  if (s.closed)
    return base::fail(base::Error("the peer connection is closed", std::make_error_code(std::errc::broken_pipe)));
  if (!s.flowing) return {};
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return base::fail("not an RTP packet");
  Owned<GstBuffer, gst_buffer_unref> buf(gst_buffer_new_allocate(nullptr, packet.size(), nullptr));
  GstMapInfo map;
  if (!buf || !gst_buffer_map(buf.get(), &map, GST_MAP_WRITE)) return base::fail("cannot allocate a packet buffer");
  std::copy(packet.begin(), packet.end(), map.data);
  // The viewer's payload type, keeping the marker bit; the track's SSRC.
  map.data[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (s.payloadType.load() & 0x7f));
  map.data[8] = static_cast<std::uint8_t>(s.ssrc >> 24);
  map.data[9] = static_cast<std::uint8_t>(s.ssrc >> 16);
  map.data[10] = static_cast<std::uint8_t>(s.ssrc >> 8);
  map.data[11] = static_cast<std::uint8_t>(s.ssrc);
  gst_buffer_unmap(buf.get(), &map);
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(s.appsrc.get()), buf.release());
  if (flow == GST_FLOW_OK) return {};
  if (s.closed)
    return base::fail(base::Error("the peer connection is closed", std::make_error_code(std::errc::broken_pipe)));
  return base::fail(base::cat("the packet cannot be sent: ", gst_flow_get_name(flow)));
}

}  // namespace webrtcutil
