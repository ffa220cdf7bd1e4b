// Many offers in one process leave nothing behind: no file descriptors, no
// threads, no memory beyond allocator noise. Every tenth session really
// connects to an in-process viewer and carries packets; the others stop after
// their answer, as a request whose viewer never shows up does once its
// connection is closed. RTC_SOAK_OFFERS sets the number of offers. (In a
// sanitizer build the heap figure reads 0: the sanitizer's allocator does
// not report to mallinfo2; LeakSanitizer checks at exit instead.)

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/webrtcutil/webrtc.hpp"
#include "test_viewer.hpp"

namespace webrtcutil {
namespace {

using namespace std::chrono_literals;

constexpr const char* kViewerCaps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=104,"
    "packetization-mode=(string)0,profile-level-id=(string)42e01f";

int entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not got back: unlike RSS, free of
// fragmentation and of memory the allocator keeps for reuse.
long inUseKiB() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

struct Usage {
  int fds, threads;
  long rssKiB, heapKiB;
};

// Waits for disposals and for GStreamer's idle pool threads to end, then measures.
Usage settle(int wantThreads) {
  WaitDisposals();
  for (int i = 0; i < 100 && entries("/proc/self/task") > wantThreads; ++i) std::this_thread::sleep_for(100ms);
  return {entries("/proc/self/fd") - 1, entries("/proc/self/task"), residentKiB(), inUseKiB()};  // -1: opendir's own
}

std::vector<std::uint8_t> cameraPacket(std::uint16_t seq) {
  return {0x80,
          0xe0,
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          0,
          0,
          0,
          0,
          0x11,
          0x22,
          0x33,
          0x44,
          0x65,
          0x88,
          0x80,
          0x00};
}

// One offer answered the way the endpoint does it; with a viewer, connected
// and carrying packets. The connection is closed at the end.
void session(const std::string& offer, testing::TestViewer* viewer) {
  auto pc = CreatePeerConnection();
  ASSERT_TRUE(pc.has_value());
  auto track = AddVideoTrack(**pc);
  ASSERT_TRUE(track.has_value());
  PeerConnectionState(**pc, nullptr);
  ASSERT_TRUE((*pc)->SetRemoteDescription({SdpType::Offer, viewer ? viewer->Offer() : offer}).has_value());
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer.has_value());
  auto gathered = (*pc)->GatheringComplete();
  ASSERT_TRUE((*pc)->SetLocalDescription(*answer).has_value());
  ASSERT_TRUE(gathered.WaitFor(10s));
  auto local = (*pc)->LocalDescription();
  ASSERT_TRUE(local.has_value());
  if (viewer != nullptr) {
    ASSERT_TRUE(viewer->Answer(local->sdp));
    std::uint16_t seq = 0;
    for (int i = 0; i < 500 && !viewer->WaitPackets(20, 5ms); ++i) {
      ASSERT_TRUE((*track)->WriteRTP(cameraPacket(seq++)).has_value());
    }
    ASSERT_TRUE(viewer->WaitPackets(20, 1s));
  }
  ASSERT_TRUE((*pc)->Close().has_value());
  EXPECT_TRUE(IsClosedPipe((*track)->WriteRTP(cameraPacket(0)).error()));
}

TEST(Soak, ManyOffersLeaveNothingBehind) {
  ASSERT_TRUE(Init().has_value());
  const char* env = std::getenv("RTC_SOAK_OFFERS");
#if defined(__SANITIZE_ADDRESS__)
  const int defaultOffers = 50;  // ten times slower; LeakSanitizer checks the rest at exit
#else
  const int defaultOffers = 200;
#endif
  const int offers = env != nullptr ? std::atoi(env) : defaultOffers;
  const char* every = std::getenv("RTC_SOAK_CONNECT_EVERY");
  const int connectEvery = every != nullptr ? std::atoi(every) : 10;
  std::string offer;
  {
    testing::TestViewer v(kViewerCaps);
    offer = v.Offer();
  }
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (connectEvery > 0 && i % connectEvery == connectEvery - 1) {
        testing::TestViewer viewer(kViewerCaps);
        ASSERT_NO_FATAL_FAILURE(session(offer, &viewer));
      } else {
        ASSERT_NO_FATAL_FAILURE(session(offer, nullptr));
      }
    }
  };
  // Warm-up: plugins, type classes, pool threads, GLib's tables.
  ASSERT_NO_FATAL_FAILURE(run(100));
  // Two measured rounds: some tables still grow once in the first (a few
  // hundred KiB); a leak grows in both.
  const Usage start = settle(0);
  std::vector<Usage> after;
  for (int round = 1; round <= 2; ++round) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(run(offers));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    after.push_back(settle(start.threads));
    const Usage& before = round == 1 ? start : after[0];
    const Usage& now = after.back();
    std::printf(
        "soak round %d: %d offers (%d connected) in %.1f s; fds %d -> %d, threads %d -> %d, RSS %ld -> %ld KiB "
        "(%+.2f KiB per offer), heap in use %ld -> %ld KiB (%+.2f KiB per offer)\n",
        round, offers, connectEvery > 0 ? offers / connectEvery : 0, seconds, before.fds, now.fds, before.threads,
        now.threads, before.rssKiB, now.rssKiB, static_cast<double>(now.rssKiB - before.rssKiB) / offers,
        before.heapKiB, now.heapKiB, static_cast<double>(now.heapKiB - before.heapKiB) / offers);
    EXPECT_EQ(LivePipelines(), 0);
    EXPECT_EQ(now.fds, start.fds);
    EXPECT_LE(now.threads, start.threads);
  }
  // What stays in the second round is far below what a leaked session costs
  // (a pipeline is hundreds of KiB, even a leaked element several KiB): under
  // half a KiB per offer. What does stay, measured, is GnuTLS's per-thread
  // random state, which libnice's STUN allocates in each agent's own thread
  // and which is not freed when the thread ends: about 0.2 KiB per viewer
  // that connected.
  EXPECT_LT(2 * (after[1].heapKiB - after[0].heapKiB), offers);
}

}  // namespace
}  // namespace webrtcutil

// The heap figure means what it says only without the allocators' caches:
// GLib's slice magazines and glibc's per-thread caches and arenas keep freed
// blocks counted as in use, in amounts that vary with the threads seen and
// the machine's load. glibc reads its settings at start, so the program
// starts itself again with them.
int main(int argc, char** argv) {
  if (std::getenv("RTC_SOAK_ALLOCATOR_SET") == nullptr) {
    setenv("RTC_SOAK_ALLOCATOR_SET", "1", 1);
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1", 1);
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
