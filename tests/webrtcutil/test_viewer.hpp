#pragma once

// An in-process WebRTC viewer on a second webrtcbin, for tests that need a
// real peer without leaving the process: it offers to receive H.264 in the
// formats given, offers a loopback candidate only, and records every RTP
// packet it receives (after SRTP, before depayloading).

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backend/webrtcutil/gobj.hpp"

namespace webrtcutil::testing {

class TestViewer {
 public:
  // caps: the receive formats, e.g. "application/x-rtp,media=video,...;..."
  explicit TestViewer(const std::string& caps) {
    pipe_.reset(gst_pipeline_new(nullptr));
    gst_object_ref_sink(pipe_.get());
    rtc_ = gst_element_factory_make("webrtcbin", nullptr);  // owned by the pipeline
    g_object_set(rtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u, nullptr);
    gst_bin_add(GST_BIN(pipe_.get()), rtc_);
    Owned<GstWebRTCICE, gst_object_unref> ice;
    g_object_get(rtc_, "ice-agent", ice.out(), nullptr);
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    Owned<NiceAgent, g_object_unref> agent;
    g_object_get(ice.get(), "agent", agent.out(), nullptr);
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
    NiceAddress a;
    nice_address_init(&a);
    nice_address_set_from_string(&a, "127.0.0.1");
    nice_agent_add_local_address(agent.get(), &a);

    Owned<GstCaps, gst_caps_unref> c(gst_caps_from_string(caps.c_str()));
    Owned<GstWebRTCRTPTransceiver, gst_object_unref> trans;
    g_signal_emit_by_name(rtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c.get(), trans.out());
    g_signal_connect(rtc_, "pad-added", G_CALLBACK(onPad), this);
    g_signal_connect(rtc_, "notify::ice-gathering-state", G_CALLBACK(onGathering), this);
    gst_element_set_state(pipe_.get(), GST_STATE_PLAYING);
  }

  ~TestViewer() { Stop(); }
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // Tears the viewer down without a word to the other side, as a viewer that
  // vanishes does.
  void Stop() {
    if (!pipe_) return;
    gst_element_set_state(pipe_.get(), GST_STATE_NULL);
    pipe_.reset();
  }

  // The offer, after gathering has completed (so with its candidate).
  std::string Offer() {
    Description offer;
    {
      Promise p(gst_promise_new());
      g_signal_emit_by_name(rtc_, "create-offer", nullptr, p.get());
      gst_promise_wait(p.get());
      gst_structure_get(gst_promise_get_reply(p.get()), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, offer.out(),
                        nullptr);
    }
    {
      Promise p(gst_promise_new());
      g_signal_emit_by_name(rtc_, "set-local-description", offer.get(), p.get());
      gst_promise_wait(p.get());
    }
    {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gathered_; });
    }
    Description local;
    g_object_get(rtc_, "local-description", local.out(), nullptr);
    Owned<gchar, g_free> text(gst_sdp_message_as_text(local.get()->sdp));
    return std::string(text.get());
  }

  // Applies the answer; false when webrtcbin refuses it.
  bool Answer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    Description desc(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg));
    Promise p(gst_promise_new());
    g_signal_emit_by_name(rtc_, "set-remote-description", desc.get(), p.get());
    gst_promise_wait(p.get());
    const GstStructure* reply = gst_promise_get_reply(p.get());
    return reply == nullptr || !gst_structure_has_field(reply, "error");
  }

  std::vector<std::vector<std::uint8_t>> Packets() {
    std::lock_guard lock(m_);
    return packets_;
  }

  // Waits until at least n packets have arrived; false when they do not in time.
  bool WaitPackets(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }

  // Waits until n packets with a sequence number from `first` on have arrived.
  bool WaitPacketsFrom(std::uint16_t first, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      size_t count = 0;
      for (const auto& p : packets_) {
        if (p.size() >= 4 && static_cast<std::uint16_t>((p[2] << 8) | p[3]) >= first) ++count;
      }
      return count >= n;
    });
  }

 private:
  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestViewer*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      std::lock_guard lock(self->m_);
      self->packets_.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
      self->cv_.notify_all();
    }
    return GST_PAD_PROBE_OK;
  }

  static void onPad(GstElement* rtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);  // owned by the pipeline once added
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    Owned<GstObject, gst_object_unref> parent(gst_element_get_parent(rtc));
    gst_bin_add(GST_BIN(parent.get()), sink);
    Owned<GstPad, gst_object_unref> sinkPad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sinkPad.get());
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, data, nullptr);
    gst_element_sync_state_with_parent(sink);
  }

  static void onGathering(GstElement* rtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<TestViewer*>(data);
    GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(rtc, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lock(self->m_);
    self->gathered_ = true;
    self->cv_.notify_all();
  }

  using Promise = Owned<GstPromise, gst_promise_unref>;
  using Description = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

  Owned<GstElement, gst_object_unref> pipe_;
  GstElement* rtc_ = nullptr;  // borrowed from the pipeline
  std::mutex m_;
  std::condition_variable cv_;
  bool gathered_ = false;
  std::vector<std::vector<std::uint8_t>> packets_;
};

}  // namespace webrtcutil::testing
