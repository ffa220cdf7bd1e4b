#include "backend/webrtcutil/runtime.hpp"

#include <gst/gst.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "backend/webrtcutil/gobj.hpp"
#include "base/strings.hpp"

namespace webrtcutil::runtime {
namespace {

struct Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

// The threads run until the process ends, so what they use is never
// destroyed: a destructor at exit would pull it from under them.
Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

struct Disposer {
  std::mutex m;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;

  void run() {
    std::unique_lock lock(m);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty(); });
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // drop what it captured before counting it done
      lock.lock();
      ++done;
      idle.notify_all();
    }
  }
};

Disposer& disposer() {
  static Disposer* d = new Disposer;
  return *d;
}

base::Status startOnce() {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    Owned<GError, g_error_free> err(raw);
    return base::fail(base::cat("cannot initialise GStreamer: ", err ? err.get()->message : "unknown reason"));
  }
  // Everything a peer connection's pipeline loads, so that a missing plugin
  // shows at start-up rather than on the first viewer.
  constexpr std::array<const char*, 9> needed = {"appsrc",  "webrtcbin", "nicesrc", "nicesink", "dtlsdec",
                                                 "dtlsenc", "srtpenc",   "rtpbin",  "fakesink"};
  for (const char* name : needed) {
    Owned<GstElementFactory, gst_object_unref> f(gst_element_factory_find(name));
    if (!f) return base::fail(base::cat("GStreamer element \"", name, "\" is not installed"));
  }
  // The DTLS elements share one certificate per process, made by the first
  // of them: make it now, not while a viewer waits (hundreds of ms).
  Owned<GstElement, gst_object_unref> dtls(gst_element_factory_make("dtlsdec", nullptr));
  if (!dtls) return base::fail("cannot create a DTLS element");
  gst_object_ref_sink(dtls.get());

  // Likewise load the plugins and classes of what webrtcbin builds inside
  // while it applies an offer: the first offer then costs what later ones do
  // (about 25 ms instead of about 120 ms).
  constexpr std::array<const char*, 20> inner = {
      "webrtcbin",    "nicesrc",   "nicesink",   "dtlssrtpenc",  "dtlssrtpdec", "srtpenc",       "srtpdec",
      "rtpbin",       "rtpfunnel", "rtpstorage", "rtpssrcdemux", "rtprtxsend",  "rtprtxreceive", "rtpulpfecdec",
      "rtpulpfecenc", "rtpredenc", "rtpreddec",  "queue",        "funnel",      "capsfilter"};
  for (const char* name : inner) {
    Owned<GstElement, gst_object_unref> e(gst_element_factory_make(name, nullptr));
    if (e) gst_object_ref_sink(e.get());
  }
  loop().context = g_main_context_new();
  loop().loop = g_main_loop_new(loop().context, FALSE);
  std::thread([] {
    g_main_context_push_thread_default(loop().context);
    g_main_loop_run(loop().loop);
  }).detach();
  std::thread([] { disposer().run(); }).detach();
  return {};
}

struct Once {
  std::once_flag flag;
  base::Status result;
};

Once& once() {
  static Once o;
  return o;
}

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

base::Status Start() {
  std::call_once(once().flag, [] { once().result = startOnce(); });
  return once().result;
}

bool Started() { return loop().context != nullptr; }

GMainContext* Context() { return loop().context; }

void Post(std::function<void()> fn) {
  // An idle source of default priority: sources of equal priority run in the
  // order they were attached, so posts keep their order.
  Owned<GSource, g_source_unref> src(g_idle_source_new());
  g_source_set_priority(src.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(src.get(), runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(src.get(), loop().context);
}

void Dispose(std::function<void()> fn) {
  auto& d = disposer();
  std::lock_guard lock(d.m);
  d.queue.push_back(std::move(fn));
  ++d.queued;
  d.wake.notify_one();
}

void WaitDisposals() {
  auto& d = disposer();
  std::unique_lock lock(d.m);
  std::uint64_t target = d.queued;
  d.idle.wait(lock, [&] { return d.done >= target; });
}

}  // namespace webrtcutil::runtime
