// Cost per RTP/JPEG packet of rebuilding images: our depacketizer against
// GStreamer's rtpjpegdepay, fed the same packets in the same process, and
// against the floor, a bare copy of the same payload bytes into one buffer
// per frame. Prints the per-packet costs and the two ratios at the end.
//
//   jpeg_depacketizer_bench [--benchmark_filter=...] [--no-paired]

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/common/rtp.hpp"
#include "tools/camsim/packetizer.hpp"
#include "tools/camsim/pattern.hpp"

namespace {

using Datagram = camsim::Datagram;

// --- The packets -------------------------------------------------------------

struct Capture {
  std::vector<Datagram> datagrams;
  std::vector<common::RtpPacket> packets;      // parsed once, referring into datagrams
  std::vector<std::size_t> framePayloadBytes;  // per frame, for the bare copy's buffer
  std::size_t frames = 0;
};

// Thirty frames of a moving picture at the given size, as a camera sends
// them: Q 255 with the tables in-band, payloads of at most 1400 bytes.
const Capture& captureFor(int width, int height) {
  static std::map<std::pair<int, int>, Capture> captures;
  auto [it, inserted] = captures.try_emplace({width, height});
  Capture& c = it->second;
  if (!inserted) return c;
  camsim::RtpStream stream;
  camsim::JpegPacketizer packetizer;
  const int kFrames = std::getenv("BENCH_FRAMES") ? std::atoi(std::getenv("BENCH_FRAMES")) : 30;
  for (int f = 0; f < kFrames; ++f) {
    auto jpeg = camsim::EncodeJpeg(camsim::PatternRgb(width, height, f), width, height, 80, camsim::Subsampling::k420);
    auto packets = packetizer.packetize(*jpeg, stream, static_cast<std::uint32_t>(f * 3000));
    std::size_t bytes = 0;
    for (auto& d : *packets) {
      bytes += d.size() - 12;
      c.datagrams.push_back(std::move(d));
    }
    c.framePayloadBytes.push_back(bytes);
  }
  for (const auto& d : c.datagrams) c.packets.push_back(*common::ParseRtp(d));
  c.frames = kFrames;
  return c;
}

void setCounters(benchmark::State& state, const Capture& c) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.packets.size()));
  state.counters["packets"] = static_cast<double>(c.packets.size());
  std::size_t bytes = 0;
  for (auto b : c.framePayloadBytes) bytes += b;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- Ours --------------------------------------------------------------------

// From the datagram, as the stream routine does it: parse the RTP header, push.
std::size_t runOursFromDatagrams(const Capture& c, common::JpegDepacketizer& d) {
  std::size_t images = 0;
  for (const auto& datagram : c.datagrams) {
    auto packet = common::ParseRtp(datagram);
    auto image = d.push(*packet);
    if (image) {
      ++images;
      benchmark::DoNotOptimize(image->get()->data());
    }
  }
  return images;
}

// The depacketizer alone, given parsed packets.
std::size_t runOursParsed(const Capture& c, common::JpegDepacketizer& d) {
  std::size_t images = 0;
  for (const auto& packet : c.packets) {
    auto image = d.push(packet);
    if (image) {
      ++images;
      benchmark::DoNotOptimize(image->get()->data());
    }
  }
  return images;
}

// The floor: every payload byte copied once into a new buffer per frame,
// whose size is known in advance, published the same way.
std::size_t runBareCopy(const Capture& c) {
  std::size_t frame = 0;
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  for (const auto& packet : c.packets) {
    if (!buffer) {
      buffer = std::make_shared<std::vector<std::uint8_t>>();
      buffer->reserve(c.framePayloadBytes[frame]);
    }
    buffer->insert(buffer->end(), packet.payload.begin(), packet.payload.end());
    if (packet.marker) {
      common::JpegImage image = std::move(buffer);
      benchmark::DoNotOptimize(image->data());
      ++frame;
    }
  }
  return frame;
}

const Capture& captureOf(const benchmark::State& state) {
  return captureFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

void OursFromDatagrams(benchmark::State& state) {
  const Capture& c = captureOf(state);
  auto d = common::CreateDecoder();
  std::size_t images = 0;
  for (auto _ : state) images += runOursFromDatagrams(c, d);
  if (images != state.iterations() * c.frames) state.SkipWithError("lost frames");
  setCounters(state, c);
}

void OursParsed(benchmark::State& state) {
  const Capture& c = captureOf(state);
  auto d = common::CreateDecoder();
  std::size_t images = 0;
  for (auto _ : state) images += runOursParsed(c, d);
  if (images != state.iterations() * c.frames) state.SkipWithError("lost frames");
  setCounters(state, c);
}

void BareCopy(benchmark::State& state) {
  const Capture& c = captureOf(state);
  for (auto _ : state) runBareCopy(c);
  setCounters(state, c);
}

// --- GStreamer -------------------------------------------------------------------

template <class T>
struct GstUnref {
  void operator()(T* p) const { gst_object_unref(p); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref<GstElement>>;
using PadPtr = std::unique_ptr<GstPad, GstUnref<GstPad>>;

GstCaps* rtpJpegCaps() {
  return gst_caps_from_string(
      "application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)JPEG,payload=(int)26");
}

// Counts the images rtpjpegdepay hands to the appsink.
struct ImageCounter {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t images = 0;

  static GstFlowReturn onSample(GstAppSink* sink, gpointer self) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) gst_sample_unref(sample);
    auto* counter = static_cast<ImageCounter*>(self);
    std::lock_guard lock(counter->mutex);
    ++counter->images;
    counter->changed.notify_all();
    return GST_FLOW_OK;
  }

  void waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return images >= n; });
  }
};

void attachCounter(GstElement* appsink, ImageCounter& counter) {
  g_object_set(appsink, "sync", FALSE, "async", FALSE, "max-buffers", 0u, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &ImageCounter::onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, &counter, nullptr);
}

// rtpjpegdepay drops packets whose sequence number goes backwards, so every
// round of the same packets continues the numbering (a two-byte store).
void renumber(Datagram& d, std::uint16_t seq) {
  d[2] = static_cast<std::uint8_t>(seq >> 8);
  d[3] = static_cast<std::uint8_t>(seq);
}

// The packets wrapped without a copy, as udpsrc hands over what it received.
GstBuffer* wrap(Datagram& d) {
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, d.data(), d.size(), 0, d.size(), nullptr, nullptr);
}

// appsrc ! rtpjpegdepay ! appsink, as an application would run it: appsrc
// pushes from its own streaming thread.
void GstreamerAppsrc(benchmark::State& state) {
  const Capture& source = captureFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<Datagram> datagrams = source.datagrams;
  GError* error = nullptr;
  ElementPtr pipeline(gst_parse_launch("appsrc name=src format=time is-live=false ! rtpjpegdepay ! appsink name=sink",
                                       &error));
  if (!pipeline) {
    state.SkipWithError(error ? error->message : "no pipeline");
    return;
  }
  ElementPtr src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  GstCaps* caps = rtpJpegCaps();
  g_object_set(src.get(), "caps", caps, "max-bytes", static_cast<guint64>(0), "block", FALSE, nullptr);
  gst_caps_unref(caps);
  ImageCounter counter;
  attachCounter(sink.get(), counter);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

  std::uint16_t seq = 0;
  std::size_t expected = 0;
  for (auto _ : state) {
    for (auto& d : datagrams) {
      renumber(d, seq++);
      gst_app_src_push_buffer(GST_APP_SRC(src.get()), wrap(d));
    }
    expected += source.frames;
    counter.waitFor(expected);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  setCounters(state, source);
}

// rtpjpegdepay ! appsink fed by a pad of ours in the calling thread: the
// depayloader's own cost, without appsrc's queue and thread.
class DirectDepay {
 public:
  explicit DirectDepay(const Capture& c) : capture_(c), datagrams_(c.datagrams) {
    GError* error = nullptr;
    pipeline_.reset(gst_parse_launch("rtpjpegdepay name=depay ! appsink name=sink", &error));
    if (!pipeline_) return;
    ElementPtr depay(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "depay"));
    ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    attachCounter(sink.get(), counter_);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);

    src_.reset(gst_pad_new("src", GST_PAD_SRC));
    PadPtr depaySink(gst_element_get_static_pad(depay.get(), "sink"));
    gst_pad_set_active(src_.get(), TRUE);
    gst_pad_link(src_.get(), depaySink.get());
    gst_pad_push_event(src_.get(), gst_event_new_stream_start("bench"));
    GstCaps* caps = rtpJpegCaps();
    gst_pad_push_event(src_.get(), gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src_.get(), gst_event_new_segment(&segment));
  }
  ~DirectDepay() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }
  DirectDepay(const DirectDepay&) = delete;
  DirectDepay& operator=(const DirectDepay&) = delete;

  bool ready() const { return pipeline_ != nullptr; }

  // Pushes every packet once; false when the depayloader refused one.
  bool run() {
    for (auto& d : datagrams_) {
      renumber(d, seq_++);
      if (gst_pad_push(src_.get(), wrap(d)) != GST_FLOW_OK) return false;
    }
    expected_ += capture_.frames;
    return true;
  }

  bool allImagesCame() const { return counter_.images == expected_; }

 private:
  const Capture& capture_;
  std::vector<Datagram> datagrams_;
  ElementPtr pipeline_;
  PadPtr src_;
  ImageCounter counter_;
  std::uint16_t seq_ = 0;
  std::size_t expected_ = 0;
};

void GstreamerDirect(benchmark::State& state) {
  const Capture& c = captureOf(state);
  DirectDepay depay(c);
  if (!depay.ready()) {
    state.SkipWithError("no pipeline");
    return;
  }
  for (auto _ : state) {
    if (!depay.run()) {
      state.SkipWithError("rtpjpegdepay refused a buffer");
      break;
    }
  }
  if (!depay.allImagesCame()) state.SkipWithError("lost frames");
  setCounters(state, c);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(OursFromDatagrams)->Apply(sizes);
BENCHMARK(OursParsed)->Apply(sizes);
BENCHMARK(BareCopy)->Apply(sizes);
BENCHMARK(GstreamerAppsrc)->Apply(sizes);
BENCHMARK(GstreamerDirect)->Apply(sizes);

// Remembers nanoseconds per packet for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nsPerPacket;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const auto packets = run.counters.find("packets");
      if (packets == run.counters.end()) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      nsPerPacket[run.benchmark_name()] = seconds * 1e9 / packets->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// --- Paired rounds ------------------------------------------------------------

// On a shared machine consecutive benchmarks see different loads. Here each
// round measures all contenders back to back in thread CPU time, and the
// ratios are taken per round, so that the load cancels out; the medians are
// reported.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void pairedRounds(int width, int height, int rounds) {
  const Capture& c = captureFor(width, height);
  auto fromDatagrams = common::CreateDecoder();
  auto parsed = common::CreateDecoder();
  DirectDepay gst(c);
  const std::size_t packets = c.packets.size();
  // Each measurement covers about 200,000 packets.
  const std::size_t reps = std::max<std::size_t>(1, 200000 / packets);
  auto perPacket = [&](auto&& body) {
    const double start = threadSeconds();
    for (std::size_t r = 0; r < reps; ++r) body();
    return (threadSeconds() - start) * 1e9 / static_cast<double>(reps * packets);
  };
  std::vector<double> ours, oursParsed, copy, depay;
  std::vector<double> gstOverOurs, oursOverCopy, parsedOverCopy;
  for (int round = 0; round <= rounds; ++round) {
    const double o = perPacket([&] { runOursFromDatagrams(c, fromDatagrams); });
    const double p = perPacket([&] { runOursParsed(c, parsed); });
    const double b = perPacket([&] { runBareCopy(c); });
    const double g = gst.ready() ? perPacket([&] { gst.run(); }) : 0;
    if (round == 0) continue;  // warm-up
    ours.push_back(o);
    oursParsed.push_back(p);
    copy.push_back(b);
    depay.push_back(g);
    gstOverOurs.push_back(g / o);
    oursOverCopy.push_back(o / b);
    parsedOverCopy.push_back(p / b);
  }
  std::printf("  %dx%d, %zu packets in %zu frames:\n", width, height, packets, c.frames);
  std::printf("    per packet: ours %.1f ns (%.1f ns given parsed packets), bare copy %.1f ns, "
              "rtpjpegdepay %.1f ns\n",
              median(ours), median(oursParsed), median(copy), median(depay));
  std::printf("    rtpjpegdepay / ours: %.2fx (goal >= 3)\n", median(gstOverOurs));
  std::printf("    ours / bare copy: %.2fx (goal <= 1.5); given parsed packets %.2fx\n", median(oursOverCopy),
              median(parsedOverCopy));
  if (!gst.allImagesCame()) std::printf("    rtpjpegdepay lost frames!\n");
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  bool paired = true;
  for (int i = 1; i < argc; ++i) paired = paired && std::string(argv[i]) != "--no-paired";
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nPer packet, from the runs above (wall time):\n");
  for (const char* size : {"640/480", "1920/1080"}) {
    auto at = [&](const std::string& name) {
      const auto it = reporter.nsPerPacket.find(name + "/" + size + "/real_time");
      return it == reporter.nsPerPacket.end() ? 0.0 : it->second;
    };
    const double ours = at("OursFromDatagrams");
    const double appsrc = at("GstreamerAppsrc");
    const double direct = at("GstreamerDirect");
    const double copy = at("BareCopy");
    if (ours == 0) continue;
    std::printf("  %s: ours %.1f ns, bare copy %.1f ns, rtpjpegdepay %.1f ns direct / %.1f ns via appsrc "
                "(%.2fx / %.2fx ours)\n",
                size, ours, copy, direct, appsrc, direct / ours, appsrc / ours);
  }

  if (paired) {
    std::printf("\nPaired rounds (median of 21, thread CPU time; the figures to quote):\n");
    pairedRounds(640, 480, 21);
    pairedRounds(1920, 1080, 21);
  }
  benchmark::Shutdown();
  return 0;
}
