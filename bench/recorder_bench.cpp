// Sustained stereo recording rate against the disk's own sequential write
// rate, both measured in the same run in the same directory.
//
//   BENCH_DIR=/path/on/the/disk build/bench/recorder_bench
//
// Each iteration first writes the bytes of N stereo blocks to a plain file
// (1 MiB writes, one fsync at the end), then again in block-sized writes with
// an fsync every 30 blocks like the recorder's, then writes N blocks with the
// stereo file writer alone (no queue, no thread, no copies), then records N pairs of two 200 kB
// images through the recorder: every pair offered to WriteZYRA as soon as the
// queue has room, timed until Close has written, synced and closed the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/recorder/recorder.hpp"

namespace {

constexpr std::size_t kImage = 200'000;
constexpr std::size_t kBlock = 16 + 2 * kImage;  // timestamp, two bus ids and lengths, two images
constexpr int kPairs = 600;

std::filesystem::path benchDir() {
  const char* dir = std::getenv("BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::current_path();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to write `bytes` sequentially in writes of `chunkSize`, syncing
// after every `syncEvery` writes (0: never) and at the end.
double rawWrite(const std::string& path, std::size_t bytes, std::size_t chunkSize, int syncEvery) {
  std::vector<std::uint8_t> chunk(chunkSize, 0x5A);
  int writes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  for (std::size_t left = bytes; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    ssize_t w = ::write(fd, chunk.data(), n);
    if (w <= 0) {
      ::close(fd);
      return -1;
    }
    left -= static_cast<std::size_t>(w);
    if (syncEvery > 0 && ++writes % syncEvery == 0) ::fsync(fd);
  }
  ::fsync(fd);
  ::close(fd);
  return seconds(std::chrono::steady_clock::now() - t0);
}

// Seconds for the stereo file writer alone to write `pairs` blocks and close.
double writeBlocks(const std::string& path, int pairs, const std::vector<std::uint8_t>& left,
                   const std::vector<std::uint8_t>& right) {
  const auto t0 = std::chrono::steady_clock::now();
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  if (!w) return -1;
  for (int i = 0; i < pairs; ++i) {
    if (!w->WriteFrames(left, right)) return -1;
  }
  if (!w->Close()) return -1;
  return seconds(std::chrono::steady_clock::now() - t0);
}

// Seconds to record `pairs` pairs, from Start until Close has returned.
double record(const std::string& path, int pairs, const std::vector<std::uint8_t>& left,
              const std::vector<std::uint8_t>& right) {
  auto r = recorder::NewRecorder();
  const auto t0 = std::chrono::steady_clock::now();
  if (!r->Start(path, "ZYRA", 30, 1600, 1200)) return -1;
  for (int i = 0; i < pairs; ++i) {
    // Never overrun the queue: every pair offered is recorded, so the time
    // measures what the disk path sustains.
    while (r->QueuedPairs() >= recorder::FrameQueueCapacity) std::this_thread::sleep_for(std::chrono::microseconds(100));
    r->WriteZYRA(left, right);
  }
  if (!r->Close()) return -1;
  return seconds(std::chrono::steady_clock::now() - t0);
}

void BM_StereoRecorderVsRawDisk(benchmark::State& state) {
  const auto dir = benchDir();
  const std::string rawPath = (dir / "bench-raw.bin").string();
  const std::string recPath = (dir / "bench-rec.zyra").string();
  std::vector<std::uint8_t> left(kImage), right(kImage);
  for (std::size_t i = 0; i < kImage; ++i) {
    left[i] = static_cast<std::uint8_t>(i * 13);
    right[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  const std::size_t bytes = kPairs * kBlock;
  double rawTotal = 0, syncedTotal = 0, writerTotal = 0, recTotal = 0;
  // Every phase starts with nothing of the previous one left to write back.
  auto settle = [](const std::string& path) {
    std::filesystem::remove(path);
    ::sync();
  };
  settle(rawPath);
  for (auto _ : state) {
    const double raw = rawWrite(rawPath, bytes, 1 << 20, 0);
    settle(rawPath);
    // The same bytes in block-sized writes with the recorder's sync policy.
    const double synced = rawWrite(rawPath, bytes, kBlock, 30);
    settle(rawPath);
    const double writer = writeBlocks(recPath, kPairs, left, right);
    settle(recPath);
    const double rec = record(recPath, kPairs, left, right);
    settle(recPath);
    if (raw <= 0 || synced <= 0 || writer <= 0 || rec <= 0) {
      state.SkipWithError("write failed");
      break;
    }
    rawTotal += raw;
    syncedTotal += synced;
    writerTotal += writer;
    recTotal += rec;
    state.SetIterationTime(rec);
  }
  const double n = static_cast<double>(state.iterations());
  const double rawBps = static_cast<double>(bytes) * n / rawTotal;
  const double syncedBps = static_cast<double>(bytes) * n / syncedTotal;
  const double writerBps = static_cast<double>(bytes) * n / writerTotal;
  const double recBps = static_cast<double>(bytes) * n / recTotal;
  // The disk's speed is the better of the two plain ways of writing the
  // same bytes: one lump synced at the end, or synced every 30 blocks.
  const double diskBps = std::max(rawBps, syncedBps);
  state.counters["raw_MBps"] = rawBps / 1e6;
  state.counters["raw_sync30_MBps"] = syncedBps / 1e6;
  state.counters["writer_MBps"] = writerBps / 1e6;
  state.counters["rec_MBps"] = recBps / 1e6;
  state.counters["rec_pairs_per_s"] = static_cast<double>(kPairs) * n / recTotal;
  state.counters["disk_pairs_per_s"] = diskBps / static_cast<double>(kBlock);
  state.counters["rec_vs_disk"] = recBps / diskBps;
}
BENCHMARK(BM_StereoRecorderVsRawDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
