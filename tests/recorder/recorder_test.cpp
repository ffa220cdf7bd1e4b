/*
 * Tests the Recorder facade. It covers the CLOSED/OPEN state with its timestamp, save path and
 * filename, and how Start dispatches on the format string to the MJPEG, H264 and ZYRA writers
 * while printing a start line on stdout. It also covers the error text of each format's write
 * path, and the ZYRA stereo path, where WriteZYRA only queues a pair and a recording thread writes
 * the blocks, with Close writing whatever is still queued. Results are checked by reading files
 * back: MJPEG as images back to back, H264 as start-coded units, and ZYRA as a 27-byte header
 * followed by blocks parsed with readBlocks. The fsync hook and file size limits make the disk
 * stall or fill at chosen moments.
 */
#include "backend/recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "test_util.hpp"

namespace {

using rectest::Bytes;
using recorder::CLOSED;
using recorder::OPEN;

// Whole seconds since the epoch, taken on both sides of Start to bracket Timestamp.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns success into "ok" so that every result can be compared as one string.
std::string text(const base::Status& st) { return st ? std::string("ok") : st.error().text(); }

// A minimal H.264 RTP packet carrying one NAL unit.
Bytes rtp(std::uint16_t seq, const Bytes& nal) {
  // Payload type 96, timestamp 1, SSRC 2. The tests here only vary the sequence number and the NAL
  // unit.
  Bytes b = {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 2};
  b.insert(b.end(), nal.begin(), nal.end());
  return b;
}

TEST(Recorder, StartsClosed) {
  auto r = recorder::NewRecorder();
  EXPECT_EQ(r->State(), CLOSED);
  // A closed recorder reports -1 as its timestamp.
  EXPECT_EQ(r->Timestamp(), -1);
  EXPECT_EQ(r->SavePath(), "");
  EXPECT_EQ(r->Filename(), "");
  EXPECT_EQ(r->QueuedPairs(), 0u);
}

TEST(Recorder, StateMachineAndMessages) {
  rectest::TempDir dir;
  const auto first = dir.file("a.mjpeg"), second = dir.file("b.h264");
  auto r = recorder::NewRecorder();
  // Close on a recorder that never started is an error, not a no-op.
  EXPECT_EQ(text(r->Close()), "recorder is already closed");

  // Captures stdout to check the start line that Start prints.
  rectest::Capture out(STDOUT_FILENO);
  const auto before = nowSeconds();
  ASSERT_EQ(text(r->Start(first, "MJPEG", 25, 0, 0)), "ok");
  const auto after = nowSeconds();
  EXPECT_EQ(r->State(), OPEN);
  EXPECT_GE(r->Timestamp(), before);
  EXPECT_LE(r->Timestamp(), after);
  EXPECT_EQ(r->SavePath(), first);
  r->SetFilename("a.mjpeg");
  EXPECT_EQ(r->Filename(), "a.mjpeg");

  // A second start is refused before anything else happens.
  for (const char* format : {"MJPEG", "H264", "ZYRA", "bogus"}) {
    // The refusal comes before any format check, because even the invalid names get "already open"
    // rather than "invalid format type".
    EXPECT_EQ(text(r->Start(second, format, 30, 8, 8)), "recorder is already open") << format;
  }
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(r->SavePath(), first);
  const Bytes jpeg = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  EXPECT_EQ(text(r->WriteMJPEG(jpeg)), "ok");

  EXPECT_EQ(text(r->Close()), "ok");
  // A single start line appears, so the refused Starts printed nothing.
  EXPECT_EQ(out.finish(), "RECORDING STARTED AT: " + first + " FPS: 25\n");
  EXPECT_EQ(r->State(), CLOSED);
  EXPECT_EQ(r->Timestamp(), -1);
  EXPECT_EQ(r->SavePath(), "");
  EXPECT_EQ(r->Filename(), "");
  // Close clears the path, filename and timestamp, and a second Close fails again.
  EXPECT_EQ(text(r->Close()), "recorder is already closed");
  EXPECT_EQ(rectest::readFile(first), jpeg);
}

TEST(Recorder, WritersOfOtherFormatsAreRefused) {
  rectest::TempDir dir;
  auto r = recorder::NewRecorder();
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  const Bytes sps = rtp(1, {0x67, 0x42, 0xC0, 0x1E});
  const std::string noMjpeg = "[MJPEG Recording] writer closer or not initialized";

  EXPECT_EQ(text(r->WriteMJPEG(jpeg)), noMjpeg);
  // Each write method answers only for its own format; the MJPEG and H264 messages differ in
  // wording.
  EXPECT_EQ(text(r->WriteH264(sps)), "writer is closed");
  // WriteZYRA returns nothing, so a dropped pair shows only in QueuedPairs staying at 0.
  r->WriteZYRA(jpeg, jpeg);  // dropped, nothing to see
  EXPECT_EQ(r->QueuedPairs(), 0u);

  ASSERT_TRUE(r->Start(dir.file("x.h264"), "H264", 30, 0, 0));
  EXPECT_EQ(text(r->WriteMJPEG(jpeg)), noMjpeg);
  r->WriteZYRA(jpeg, jpeg);
  EXPECT_EQ(r->QueuedPairs(), 0u);
  ASSERT_TRUE(r->Close());

  ASSERT_TRUE(r->Start(dir.file("x.mjpeg"), "MJPEG", 30, 0, 0));
  EXPECT_EQ(text(r->WriteH264(sps)), "writer is closed");
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(text(r->WriteMJPEG(jpeg)), noMjpeg);
}

TEST(Recorder, InvalidFormatsLeaveItClosedButKeepPathAndTime) {
  rectest::TempDir dir;
  auto r = recorder::NewRecorder();
  // Matching is exact and case-sensitive: "mjpeg", "Zyra" and a trailing space are all rejected.
  for (const char* format : {"mjpeg", "", "Zyra", "H265", "MJPEG "}) {
    rectest::Capture out(STDOUT_FILENO);
    const auto path = dir.file("f.bin");
    EXPECT_EQ(text(r->Start(path, format, 0, 8, 8)), "invalid format type") << format;
    // The start line is printed, and the path and time are kept, before the format is checked. An
    // fps of 0 is shown as 30.
    EXPECT_EQ(out.finish(), "RECORDING STARTED AT: " + path + " FPS: 30\n");
    EXPECT_EQ(r->State(), CLOSED);
    EXPECT_EQ(r->SavePath(), path);
    EXPECT_NE(r->Timestamp(), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(text(r->Close()), "recorder is already closed");
  }
}

TEST(Recorder, OpenFailuresByFormat) {
  rectest::TempDir dir;
  const auto path = dir.file("missing/rec.out");
  const std::string openError = "open " + path + ": No such file or directory";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ZYRA", "failed to create ZYRA file " + path + ": " + openError},
      {"H264", openError},
      {"MJPEG", openError},
  };
  auto r = recorder::NewRecorder();
  for (const auto& [format, message] : cases) {
    rectest::Capture out(STDOUT_FILENO);
    auto st = r->Start(path, format, 12, 8, 8);
    EXPECT_EQ(text(st), message) << format;
    EXPECT_TRUE(!st && st.error().is(std::errc::no_such_file_or_directory)) << format;
    EXPECT_EQ(out.finish(), "RECORDING STARTED AT: " + path + " FPS: 12\n");
    EXPECT_EQ(r->State(), CLOSED);
  }
  // A stereo header that cannot be written is the writer's error.
  EXPECT_EQ(text(r->Start("/dev/full", "ZYRA", 30, 8, 8)),
            "failed to write ZYRA header: write /dev/full: No space left on device");
  EXPECT_EQ(r->State(), CLOSED);
}

TEST(Recorder, RateRulesInStartLineAndStereoHeader) {
  struct Case {
    int fps;
    std::string shown;
    std::uint8_t headerFps;
  };
  // An fps of zero or below is shown and stored as 30. The header byte at offset 22 keeps only the
  // low 8 bits, so 256 becomes 0 and 300 becomes 44 (300 − 256).
  const Case cases[] = {{0, "30", 30}, {-5, "30", 30}, {1, "1", 1}, {25, "25", 25}, {256, "256", 0}, {300, "300", 44}};
  for (const Case& c : cases) {
    rectest::TempDir dir;
    const auto path = dir.file("r.zyra");
    auto r = recorder::NewRecorder();
    rectest::Capture out(STDOUT_FILENO);
    ASSERT_TRUE(r->Start(path, "ZYRA", c.fps, 1600, 1200));
    ASSERT_TRUE(r->Close());
    EXPECT_EQ(out.finish(), "RECORDING STARTED AT: " + path + " FPS: " + c.shown + "\n") << c.fps;
    Bytes file = rectest::readFile(path);
    // With no pairs written, the file is the 27-byte header alone. Width and height sit
    // little-endian at offsets 10 and 14.
    ASSERT_EQ(file.size(), 27u);
    EXPECT_EQ(file[22], c.headerFps) << c.fps;
    EXPECT_EQ(rectest::le32(file, 10), 1600u);
    EXPECT_EQ(rectest::le32(file, 14), 1200u);
  }
}

TEST(Recorder, MjpegRecordingIsTheImagesBackToBack) {
  rectest::TempDir dir;
  const auto path = dir.file("three.mjpeg");
  auto r = recorder::NewRecorder();
  ASSERT_TRUE(r->Start(path, "MJPEG", 30, 0, 0));
  const Bytes a = {0xFF, 0xD8, 0x01, 0xFF, 0xD9}, b = {0xFF, 0xD8, 0xFF, 0xD9}, c = {0xFF, 0xD8, 0x02, 0x03, 0xFF, 0xD9};
  for (const Bytes* img : {&a, &b, &c}) ASSERT_TRUE(r->WriteMJPEG(*img));
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(rectest::readFile(path), rectest::concat({a, b, c}));
}

TEST(Recorder, MjpegWriteFailureKeepsTheRecordingOpen) {
  auto r = recorder::NewRecorder();
  ASSERT_TRUE(r->Start("/dev/full", "MJPEG", 30, 0, 0));
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  // A failed MJPEG write is returned, but it does not close the recording.
  EXPECT_EQ(text(r->WriteMJPEG(jpeg)), "write /dev/full: No space left on device");
  EXPECT_EQ(r->State(), OPEN);
  EXPECT_TRUE(r->Close());
}

// A disk that fills up and then has room again during an "MJPEG" and an
// "H264" recording: the image or unit whose write failed leaves nothing in
// the file, the recording stays open, and the file is exactly what was
// reported written.
TEST(Recorder, WritesThatFailOnAFullDiskLeaveNoPartialRecord) {
  const Bytes a = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9}, b = {0xFF, 0xD8, 0x03, 0x04, 0x05, 0xFF, 0xD9};
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E}, slice = {0x41, 0x9A, 0x01, 0x02, 0x03};
  struct Case {
    const char* format;
    std::function<base::Status(recorder::Recorder&, const Bytes&, std::uint16_t)> write;
    Bytes first, failing, later;
    Bytes expected;  // the file afterwards
  };
  // Both lambdas share one signature so that a case can pick its format; the MJPEG one ignores the
  // sequence number.
  auto mjpeg = [](recorder::Recorder& r, const Bytes& img, std::uint16_t) { return r.WriteMJPEG(img); };
  auto h264 = [](recorder::Recorder& r, const Bytes& nal, std::uint16_t seq) { return r.WriteH264(rtp(seq, nal)); };
  const Bytes sc = {0, 0, 0, 1};
  const Case cases[] = {
      {"MJPEG", mjpeg, a, b, a, rectest::concat({a, a})},
      {"H264", h264, sps, slice, slice, rectest::concat({sc, sps, sc, slice})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    rectest::TempDir dir;
    const auto path = dir.file("f");
    auto r = recorder::NewRecorder();
    ASSERT_TRUE(r->Start(path, c.format, 30, 0, 0));
    ASSERT_TRUE(c.write(*r, c.first, 1));
    const auto written = std::filesystem::file_size(path);
    {
      // Room for three more bytes: the next record breaks off inside.
      rectest::FileSizeLimit limit(written + 3);
      auto st = c.write(*r, c.failing, 2);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "write " + path + ": File too large");
      // The size is back to what it was, so no partial bytes from the broken write remain.
      EXPECT_EQ(std::filesystem::file_size(path), written);
      EXPECT_EQ(r->State(), OPEN);
    }
    // Once the limit is lifted, the same recording accepts writes again.
    EXPECT_EQ(text(c.write(*r, c.later, 3)), "ok");
    ASSERT_TRUE(r->Close());
    EXPECT_EQ(rectest::readFile(path), c.expected);
  }
}

TEST(Recorder, H264BadPacketsAreRefusedAndTheRecordingGoesOn) {
  rectest::TempDir dir;
  const auto path = dir.file("x.h264");
  auto r = recorder::NewRecorder();
  ASSERT_TRUE(r->Start(path, "H264", 30, 0, 0));
  const Bytes slice = {0x41, 0x9A};
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E};
  ASSERT_TRUE(r->WriteH264(rtp(1, slice)));  // before the first SPS: no trace
  // Three bytes cannot hold an RTP header, so the recorder reports a decoding error before the
  // writer is reached.
  EXPECT_EQ(text(r->WriteH264(Bytes{0x80, 96, 0})), "[H264 Recording] error decoding RTP packet");
  EXPECT_EQ(text(r->WriteH264(rtp(1, sps))), "ok");
  EXPECT_EQ(text(r->WriteH264(rtp(2, {0x7F, 0x01}))), "H.264 NAL unit type 31 is not supported");
  // Size bytes 0x00 0x09 declare 9, but only 0x41 follows.
  EXPECT_EQ(text(r->WriteH264(rtp(3, {0x78, 0x00, 0x09, 0x41}))),
            "STAP-A declared size (9) is larger than the rest of the packet (1)");
  EXPECT_EQ(r->State(), OPEN);
  ASSERT_TRUE(r->WriteH264(rtp(4, slice)));
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(rectest::readFile(path), rectest::concat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, slice}));
}

// Pair i of a test recording; sizes vary and include empty images.
recorder::FramePair pairNo(unsigned i) {
  // The left image is 40 + i % 50 bytes and the right 30 + i % 40, and each is empty when i is a
  // multiple of 7 or of 11 respectively. For example, pair 7 has an empty left image and a 37-byte
  // right one. The second arguments 2i and 2i + 1 differ, so each pair can be rebuilt from its
  // index alone.
  return {rectest::image(i % 7 == 0 ? 0 : 40 + i % 50, 2 * i), rectest::image(i % 11 == 0 ? 0 : 30 + i % 40, 2 * i + 1)};
}

void expectPairs(const std::string& path, unsigned first, unsigned count) {
  // readBlocks fails if the file holds anything but a header and whole blocks, which is how a torn
  // block would show.
  auto blocks = rectest::readBlocks(rectest::readFile(path));
  ASSERT_TRUE(blocks) << "not a sequence of whole blocks";
  ASSERT_EQ(blocks->size(), count);
  for (unsigned i = 0; i < count; ++i) {
    const auto want = pairNo(first + i);
    // Rebuilding pair first + i checks both the order and the content of each block.
    ASSERT_EQ((*blocks)[i].left, want.Left) << "block " << i;
    ASSERT_EQ((*blocks)[i].right, want.Right) << "block " << i;
  }
}

TEST(Recorder, StereoRecordingHoldsEveryPairInOrder) {
  rectest::TempDir dir;
  const auto path = dir.file("s.zyra");
  auto r = recorder::NewRecorder();
  ASSERT_TRUE(r->Start(path, "ZYRA", 30, 640, 480));
  for (unsigned i = 0; i < 200; ++i) {
    const auto p = pairNo(i);
    r->WriteZYRA(p.Left, p.Right);
  }
  // Closed at once: what the thread has not written yet, Close writes.
  ASSERT_TRUE(r->Close());
  expectPairs(path, 0, 200);
}

// The recording thread is held inside the sync of its 30th block while the
// ingest side goes on: the queue fills to 300 pairs without the ingest ever
// waiting for the disk, further pairs are dropped, and a Close that comes
// meanwhile still writes every queued pair before closing the file.
TEST(Recorder, FullQueueDropsAndCloseWritesWhatWasQueued) {
  rectest::TempDir dir;
  const auto path = dir.file("q.zyra");
  auto r = recorder::NewRecorder();
  // Released before the recorder goes, so that a failing check cannot leave
  // its Close stuck in a held sync.
  rectest::FsyncHookGuard guard;
  ASSERT_TRUE(r->Start(path, "ZYRA", 30, 640, 480));

  // Held before any pair is offered, so the thread's sync blocks as soon as it is reached.
  rectest::fsync_hook::hold();
  unsigned next = 0;
  for (; next < 30; ++next) {
    const auto p = pairNo(next);
    r->WriteZYRA(p.Left, p.Right);
  }
  // One caller parked in fsync, with an empty queue, means the thread has taken all 30 pairs and
  // is stuck on the disk.
  ASSERT_TRUE(rectest::eventually([] { return rectest::fsync_hook::waiting() == 1; }));
  ASSERT_EQ(r->QueuedPairs(), 0u);

  // The disk is stuck; these calls return all the same.
  for (; next < 30 + recorder::FrameQueueCapacity; ++next) {
    const auto p = pairNo(next);
    r->WriteZYRA(p.Left, p.Right);
  }
  // The queue holds exactly FrameQueueCapacity pairs, and none were written while the disk was
  // stuck.
  EXPECT_EQ(r->QueuedPairs(), recorder::FrameQueueCapacity);
  for (unsigned extra = 0; extra < 5; ++extra) {
    const auto p = pairNo(1000 + extra);
    r->WriteZYRA(p.Left, p.Right);
  }
  // The five extra pairs were dropped, not queued, and WriteZYRA did not wait.
  EXPECT_EQ(r->QueuedPairs(), recorder::FrameQueueCapacity);

  // Runs on another thread, because Close waits for the held fsync and would block the test.
  auto closing = std::async(std::launch::async, [&] { return r->Close(); });
  // Close has taken the recording away (ingest sees CLOSED) and waits for the
  // block in flight; pairs offered now are not recorded.
  ASSERT_TRUE(rectest::eventually([&] { return r->State() == CLOSED; }));
  const auto late = pairNo(2000);
  r->WriteZYRA(late.Left, late.Right);
  // Once the state is CLOSED, QueuedPairs reads 0 and the late pair is not counted.
  EXPECT_EQ(r->QueuedPairs(), 0u);
  rectest::fsync_hook::release();
  EXPECT_TRUE(closing.get());
  // Only pairs 0 through 30 + capacity − 1 are in the file, so the pairs numbered 1000 and up and
  // 2000 never appear.
  expectPairs(path, 0, 30 + recorder::FrameQueueCapacity);
}

TEST(Recorder, FailedStereoWritesLosePairsButNotTheRecording) {
  rectest::TempDir dir;
  const auto path = dir.file("w.zyra");
  auto r = recorder::NewRecorder();
  ASSERT_TRUE(r->Start(path, "ZYRA", 30, 640, 480));
  const Bytes img = rectest::image(100, 1);
  {
    // Room for the header, two blocks of 16 + 200 bytes and part of a third.
    rectest::FileSizeLimit limit(27 + 2 * 216 + 100);
    for (int i = 0; i < 5; ++i) r->WriteZYRA(img, img);
    // The thread consumes all five pairs even though some of its writes fail, and the recording
    // stays open.
    ASSERT_TRUE(rectest::eventually([&] { return r->QueuedPairs() == 0; }));
    EXPECT_EQ(r->State(), OPEN);
    EXPECT_TRUE(r->Close());
  }
  auto blocks = rectest::readBlocks(rectest::readFile(path));
  ASSERT_TRUE(blocks) << "not a sequence of whole blocks";
  // Exactly two whole blocks remain. The broken third block and the pairs after it leave no bytes.
  EXPECT_EQ(blocks->size(), 2u);
}

TEST(Recorder, StereoThenH264OnTheSameRecorder) {
  rectest::TempDir dir;
  auto r = recorder::NewRecorder();
  // The same recorder runs a stereo recording, then H264, then stereo again, so the stereo path
  // must be restartable after Close.
  ASSERT_TRUE(r->Start(dir.file("1.zyra"), "ZYRA", 30, 640, 480));
  const auto p = pairNo(1);
  r->WriteZYRA(p.Left, p.Right);
  EXPECT_TRUE(r->Close());
  ASSERT_TRUE(r->Start(dir.file("2.h264"), "H264", 30, 0, 0));
  EXPECT_TRUE(r->WriteH264(rtp(1, {0x67, 0x42, 0xC0, 0x1E})));
  EXPECT_TRUE(r->Close());
  ASSERT_TRUE(r->Start(dir.file("3.zyra"), "ZYRA", 30, 640, 480));
  r->WriteZYRA(p.Left, p.Right);
  EXPECT_TRUE(r->Close());
  // first is 1 because both recordings were given pairNo(1).
  expectPairs(dir.file("1.zyra"), 1, 1);
  expectPairs(dir.file("3.zyra"), 1, 1);
}

// The recorder is destroyed without Close, and all 50 pairs still reach the file.
TEST(Recorder, DroppingTheLastHolderFinishesTheStereoRecording) {
  rectest::TempDir dir;
  const auto path = dir.file("d.zyra");
  {
    auto r = recorder::NewRecorder();
    ASSERT_TRUE(r->Start(path, "ZYRA", 30, 640, 480));
    for (unsigned i = 0; i < 50; ++i) {
      const auto p = pairNo(i);
      r->WriteZYRA(p.Left, p.Right);
    }
  }
  expectPairs(path, 0, 50);
}

// Ingest, status readers and start/stop requests at once: every recording
// made on the way consists of whole blocks only.
TEST(Recorder, ConcurrentIngestAndStartStopLeaveWholeBlocks) {
  rectest::TempDir dir;
  auto r = recorder::NewRecorder();
  std::atomic<bool> done{false};
  // Offers pairs as fast as it can and reads the state, whether the recorder is open or closed.
  std::thread ingest([&] {
    unsigned i = 0;
    while (!done) {
      const auto p = pairNo(i++);
      r->WriteZYRA(p.Left, p.Right);
      (void)r->State();
    }
  });
  // Reads the getters without pause while recordings start and stop.
  std::thread reader([&] {
    while (!done) {
      (void)r->Timestamp();
      (void)r->QueuedPairs();
      (void)r->Filename();
    }
  });
  std::vector<std::string> paths;
  for (int k = 0; k < 20; ++k) {
    paths.push_back(dir.file("c" + std::to_string(k) + ".zyra"));
    // Twenty short recordings, each open for about 5 ms, while both other threads keep running.
    ASSERT_TRUE(r->Start(paths.back(), "ZYRA", 30, 640, 480));
    r->SetFilename("c.zyra");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(r->Close());
  }
  done = true;
  ingest.join();
  reader.join();
  for (const auto& path : paths) {
    auto blocks = rectest::readBlocks(rectest::readFile(path));
    // Each file must parse as a header followed by whole blocks, with nothing torn at either end.
    EXPECT_TRUE(blocks) << path;
  }
}

}  // namespace
