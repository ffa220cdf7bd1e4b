/*
 * Tests recorder::NewWriter and the writer it returns, through real files in a fresh temporary
 * directory. Each test follows the same order: NewWriter writes and syncs the 27-byte header,
 * WriteFrames appends one block per call, and Close finishes the file. The tests check the header
 * and block bytes, how often fsync runs (counted and failed through the fsync hook), and the exact
 * wrapped error texts and errno categories. They also check that a block cut short by a file size
 * limit is removed again, that Close may be repeated, and how the file is created.
 */
#include "backend/recorder/zyra_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "test_util.hpp"

namespace {

using rectest::Bytes;
using rectest::readFile;

// The header for 1600x1200 at 30 frames per second.
const Bytes kHeader1600x1200at30 = {
    'P', 'r', 'a', 'x', 'e', 'n',  // magic
    0x00, 0x00, 0x00,              // version 0.0.0
    0x02,                          // two cameras
    0x40, 0x06, 0x00, 0x00,        // width 1600
    0xB0, 0x04, 0x00, 0x00,        // height 1200
    0x4D, 0x4A, 0x50, 0x47,        // pixel format "MJPG"
    0x1E,                          // 30 fps
    0x00, 0x00, 0x00, 0x00,        // no extension data
};

// Milliseconds since the epoch, truncated to 32 bits, so the value wraps; callers compare these
// values only through unsigned differences.
std::uint32_t nowMillis() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ns.count() / 1'000'000);
}

// Little-endian encoding, the inverse of rectest::le32; for example 500 gives F4 01 00 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

TEST(ZyraWriter, HeaderOfAFreshFileIsExactly27Bytes) {
  rectest::TempDir dir;
  const auto path = dir.file("a.zyra");
  // A fresh file holds only the header and counts no frames.
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->frameCount(), 0u);
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(readFile(path), kHeader1600x1200at30);
}

TEST(ZyraWriter, HeaderCarriesTheGivenSizesAndRate) {
  rectest::TempDir dir;
  const auto path = dir.file("b.zyra");
  // Width and height use distinct bytes so that byte order shows: 0x01020304 must appear as 04 03
  // 02 01, and a rate of 255 fills the single rate byte.
  auto w = recorder::NewWriter(path, 0x01020304, 0xFFFFFFFF, 255);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Close());
  Bytes want = kHeader1600x1200at30;
  const Bytes sizesAndRate = {0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x4D, 0x4A, 0x50, 0x47, 0xFF};
  // Offset 10 skips the magic (6), the version (3) and the camera count (1); the pixel format
  // bytes are copied over unchanged.
  std::copy(sizesAndRate.begin(), sizesAndRate.end(), want.begin() + 10);
  EXPECT_EQ(readFile(path), want);
}

TEST(ZyraWriter, BlockIsTimestampAndTwoTaggedImages) {
  rectest::TempDir dir;
  const auto path = dir.file("c.zyra");
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  ASSERT_TRUE(w);
  const Bytes left = rectest::image(500, 1), right = rectest::image(480, 2);
  const std::uint32_t before = nowMillis();
  ASSERT_TRUE(w->WriteFrames(left, right));
  const std::uint32_t after = nowMillis();
  EXPECT_EQ(w->frameCount(), 1u);
  ASSERT_TRUE(w->Close());

  Bytes file = readFile(path);
  // 996 = 4 for the timestamp + (6 + 500) for the left entry + (6 + 480) for the right entry.
  ASSERT_EQ(file.size(), 27u + 996u);
  const std::uint32_t stamp = rectest::le32(file, 27);
  // The unsigned subtraction keeps this check valid if the 32-bit count wraps between before and
  // after; with before = 0xFFFFFFFE, stamp = 0 and after = 1, it checks 2 <= 3.
  EXPECT_LE(static_cast<std::uint32_t>(stamp - before), static_cast<std::uint32_t>(after - before));
  const Bytes want = rectest::concat({
      kHeader1600x1200at30,
      le32(stamp),
      {'0', 0x00}, {0xF4, 0x01, 0x00, 0x00}, left,   // bus id "0", 500 bytes
      {'1', 0x00}, {0xE0, 0x01, 0x00, 0x00}, right,  // bus id "1", 480 bytes
  });
  EXPECT_EQ(file, want);
}

TEST(ZyraWriter, EmptyImagesAreStoredAsZeroLength) {
  struct Case {
    std::size_t left, right;
  };
  // An empty image on either side, and on both, must still produce a complete entry with length 0.
  for (const Case c : {Case{0, 0}, Case{0, 3}, Case{3, 0}}) {
    rectest::TempDir dir;
    const auto path = dir.file("e.zyra");
    auto w = recorder::NewWriter(path, 8, 8, 30);
    ASSERT_TRUE(w);
    const Bytes left = rectest::image(c.left, 3), right = rectest::image(c.right, 4);
    ASSERT_TRUE(w->WriteFrames(left, right));
    ASSERT_TRUE(w->Close());
    Bytes file = readFile(path);
    // 16 = 4 timestamp bytes + two 6-byte entry headers when both images are empty.
    ASSERT_EQ(file.size(), 27u + 16u + c.left + c.right) << c.left << "+" << c.right;
    auto blocks = rectest::readBlocks(file);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ((*blocks)[0].left, left);
    EXPECT_EQ((*blocks)[0].right, right);
  }
}

TEST(ZyraWriter, SyncsAfterTheHeaderAndEveryThirtiethBlock) {
  rectest::FsyncHookGuard guard;
  rectest::TempDir dir;
  const auto start = rectest::fsync_hook::calls();
  auto w = recorder::NewWriter(dir.file("s.zyra"), 8, 8, 30);
  ASSERT_TRUE(w);
  // Creation syncs exactly once, after the header.
  EXPECT_EQ(rectest::fsync_hook::calls() - start, 1u);
  const Bytes img = rectest::image(10, 5);
  for (int block = 1; block <= 61; ++block) {
    ASSERT_TRUE(w->WriteFrames(img, img));
    // block / 30 rounds down, so the count rises at blocks 30 and 60: block 29 expects 1, block 30
    // expects 2, and block 61 still expects 3.
    const std::uint64_t expected = 1 + static_cast<std::uint64_t>(block / 30);
    ASSERT_EQ(rectest::fsync_hook::calls() - start, expected) << "after block " << block;
  }
  ASSERT_TRUE(w->Close());
  // 4 = the header sync + the syncs at blocks 30 and 60 + the sync in Close.
  EXPECT_EQ(rectest::fsync_hook::calls() - start, 4u);  // Close syncs once more
}

TEST(ZyraWriter, FailedSyncOfTheThirtiethBlockIsReturnedWithTheBlockComplete) {
  rectest::FsyncHookGuard guard;
  rectest::TempDir dir;
  const auto path = dir.file("f.zyra");
  auto w = recorder::NewWriter(path, 8, 8, 30);
  ASSERT_TRUE(w);
  const Bytes left = rectest::image(7, 6), right = rectest::image(5, 7);
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(w->WriteFrames(left, right));

  // The failure is set only after 29 clean blocks, so only the sync that follows block 30 fails.
  rectest::fsync_hook::failWith(EIO);
  auto st = w->WriteFrames(left, right);
  ASSERT_FALSE(st);
  // The sync error names the path and uses the errno text, with no wrapping prefix.
  EXPECT_EQ(st.error().text(), "sync " + path + ": Input/output error");
  EXPECT_TRUE(st.error().is(std::errc::io_error));
  // The block is counted even though its sync failed.
  EXPECT_EQ(w->frameCount(), 30u);
  // A block that needs no sync succeeds; Close ignores its sync's failure.
  EXPECT_TRUE(w->WriteFrames(left, right));
  EXPECT_TRUE(w->Close());
  rectest::fsync_hook::failWith(0);

  auto blocks = rectest::readBlocks(readFile(path));
  ASSERT_TRUE(blocks);
  // 31 = 29 blocks + the 30th whose sync failed + the one written after it.
  EXPECT_EQ(blocks->size(), 31u);
}

TEST(ZyraWriter, FailedHeaderSyncIsWrappedAndTheFileStays) {
  rectest::FsyncHookGuard guard;
  rectest::TempDir dir;
  const auto path = dir.file("h.zyra");
  rectest::fsync_hook::failWith(EIO);
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  ASSERT_FALSE(w);
  // Header failures get the prefix "failed to write ZYRA header: ", and the file with its header
  // is left on disk.
  EXPECT_EQ(w.error().text(), "failed to write ZYRA header: sync " + path + ": Input/output error");
  EXPECT_TRUE(w.error().is(std::errc::io_error));
  EXPECT_EQ(readFile(path), kHeader1600x1200at30);
}

TEST(ZyraWriter, FailedHeaderWriteIsWrapped) {
  // Every write to /dev/full fails with ENOSPC, so this exercises a failure of the header write
  // itself.
  auto w = recorder::NewWriter("/dev/full", 1600, 1200, 30);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "failed to write ZYRA header: write /dev/full: No space left on device");
  EXPECT_TRUE(w.error().is(std::errc::no_space_on_device));
}

// A disk that fills up and later has room again. A block that breaks off is
// cut off again, wherever it broke (table: bytes of room left in the second
// block), so the blocks written once there is room again follow whole blocks
// and the file reads back as exactly the blocks that were reported written.
TEST(ZyraWriter, BlockThatBreaksOffIsCutOffAndLaterBlocksStayReadable) {
  const Bytes left = rectest::image(500, 8), right = rectest::image(480, 9);
  const Bytes third = rectest::image(20, 10);
  struct Case {
    const char* where;
    rlim_t room;  // bytes of the second block that fit
  };
  // room counts bytes into the second block; 4 + 6 + 500 + 2 + 3 = 515 covers the timestamp, the
  // left entry header and image, the right bus id and 3 of the 4 length bytes, and 995 is one byte
  // short of the 996-byte block.
  const Case cases[] = {
      {"no room at all", 0},
      {"inside the timestamp", 2},
      {"inside the left bus id", 5},
      {"inside the left length", 8},
      {"inside the left image", 300},
      {"inside the right length", 4 + 6 + 500 + 2 + 3},
      {"one byte short of the end", 995},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    rectest::TempDir dir;
    const auto path = dir.file("g.zyra");
    auto w = recorder::NewWriter(path, 8, 8, 30);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->WriteFrames(left, right));
    {
      // The limit allows the header, the first block and room bytes of the second; leaving this
      // scope restores the old limit.
      rectest::FileSizeLimit limit(27 + 996 + c.room);
      auto st = w->WriteFrames(left, right);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "write " + path + ": File too large");
      EXPECT_TRUE(st.error().is(std::errc::file_too_large));
      EXPECT_EQ(w->frameCount(), 1u);
      // Any part of the second block that reached the file has been removed, so the file ends at
      // the first block.
      EXPECT_EQ(std::filesystem::file_size(path), 27u + 996u);
    }
    // Once there is room again, the next block follows the first one directly and is counted as
    // the second.
    ASSERT_TRUE(w->WriteFrames(third, left));
    EXPECT_EQ(w->frameCount(), 2u);
    EXPECT_TRUE(w->Close());
    auto blocks = rectest::readBlocks(readFile(path));
    ASSERT_TRUE(blocks) << "not a sequence of whole blocks";
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].left, left);
    EXPECT_EQ((*blocks)[1].left, third);
    EXPECT_EQ((*blocks)[1].right, left);
  }
}

// A second Close also succeeds; a write after Close fails with EBADF and adds nothing to the
// header-only file.
TEST(ZyraWriter, CloseTwiceIsHarmlessAndLaterWritesFail) {
  rectest::TempDir dir;
  const auto path = dir.file("d.zyra");
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());
  const Bytes img = rectest::image(4, 1);
  auto st = w->WriteFrames(img, img);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(std::errc::bad_file_descriptor));
  EXPECT_EQ(readFile(path), kHeader1600x1200at30);
}

TEST(ZyraWriter, MissingDirectoryIsACreateError) {
  rectest::TempDir dir;
  const auto path = dir.file("no/such/dir/x.zyra");
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  ASSERT_FALSE(w);
  // Create failures are wrapped twice: "failed to create ZYRA file <path>: " before "open <path>:
  // " and the errno text.
  EXPECT_EQ(w.error().text(),
            "failed to create ZYRA file " + path + ": open " + path + ": No such file or directory");
  EXPECT_TRUE(w.error().is(std::errc::no_such_file_or_directory));
  // A failed create leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ZyraWriter, ExistingFileIsTruncatedAndNewFilesFollowTheCreationMask) {
  rectest::TempDir dir;
  const auto path = dir.file("t.zyra");
  {
    // Existing content longer than a header shows whether NewWriter truncates the file.
    std::ofstream(path) << std::string(5000, 'x');
  }
  // The mask is restored right after the two creations so that it applies only to them.
  const mode_t old = umask(027);
  auto w = recorder::NewWriter(path, 1600, 1200, 30);
  auto w2 = recorder::NewWriter(dir.file("u.zyra"), 1600, 1200, 30);
  umask(old);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w2);
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w2->Close());
  EXPECT_EQ(readFile(path), kHeader1600x1200at30);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("u.zyra").c_str(), &st), 0);
  // Only the permission bits are compared; 0640 is what must remain once the 027 mask has cleared
  // group write and every bit for others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
