/*
 * Tests the AVI stream writer in two ways: byte-for-byte comparison with expected bytes built
 * here, and reading each file back through avitest::walk. headerRegion rebuilds the fixed
 * 67,584-byte header region from a Config and the Patched values that Finalize fills in.
 * frameChunk and stdIndex build the pieces that follow that region, so the byte-for-byte tests
 * append them in file order. Each test works in its own TempDir, makes a writer through create or
 * NewStreamWriter, adds frames, and then calls Finalize or Close before reading the file; tests
 * that check creation alone read it straight away.
 */
#include "avi/writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avi/avi_reader.hpp"

namespace {

using avitest::Bytes;
using avitest::fcc;
using avitest::readFile;
using avitest::u32;
using avitest::u64;

namespace fs = std::filesystem;

// Owns a fresh directory made by mkdtemp for the life of one test and deletes it with everything
// inside on destruction, so tests that reuse a file name never see each other's output.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "avi_writer_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable buffer is
    // passed; without a directory no test can run, so the process aborts.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Byte i is seed + 7·i modulo 256, so images of equal length but different seeds differ, and a
// frame read back from the wrong offset shows up as a mismatch.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The put helpers write little-endian fields into a buffer the caller has already sized; put
// copies exactly four characters of a four-character code.
void put(Bytes& b, std::size_t off, const char* code) {
  for (int i = 0; i < 4; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(code[i]);
}
void put16(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Values that are placeholders until the file is finalised.
struct Patched {
  std::uint32_t riffSize = 0;
  std::uint32_t moviSize = 0;
  std::uint32_t frames = 0;
  // The placeholder cb spans the whole reserved super index area: 220 + 65,560 = 65,780, where the
  // "odml" list starts; 24 + 16·4,096 gives the same 65,560.
  std::uint32_t indxCb = 65'560;
  // Entries are written only when indxCb differs from the placeholder, i.e. for a finalised file.
  std::vector<avi::AVISuperIndexEntry> superIndex;
};

// The 67,584-byte header region, field by field at its fixed offsets.
Bytes headerRegion(const avi::Config& c, const Patched& p) {
  // Layout: RIFF/AVI header, "hdrl" list holding avih, strl (strh, strf, indx) and the odml list,
  // then JUNK padding, then the "movi" list header whose data begins at 67,584.
  Bytes b(67'584, 0);
  put(b, 0, "RIFF");
  put32(b, 4, p.riffSize);
  put(b, 8, "AVI ");
  put(b, 12, "LIST");
  // The hdrl list runs from 20 to 20 + 65,784 = 65,804, which takes in the "odml" list at 65,780
  // (8 + 16 bytes).
  put32(b, 16, 65'784);
  put(b, 20, "hdrl");
  put(b, 24, "avih");
  put32(b, 28, 56);
  put32(b, 32, 1'000'000 / c.FPS);                                           // dwMicroSecPerFrame
  // The product is cast to 32 bits before dividing, so it wraps like the writer's arithmetic; for
  // VGA, 640·480·30 / 5 = 1,843,200.
  put32(b, 36, static_cast<std::uint32_t>(c.Width * c.Height * c.FPS) / 5);  // dwMaxBytesPerSec
  put32(b, 44, 0x910);                                                       // dwFlags
  put32(b, 48, p.frames);                                                    // dwTotalFrames
  put32(b, 56, 1);                                                           // dwStreams
  put32(b, 60, static_cast<std::uint32_t>(c.Width * c.Height) / 2);          // dwSuggestedBufferSize
  put32(b, 64, c.Width);
  put32(b, 68, c.Height);
  put(b, 88, "LIST");
  put32(b, 92, 65'684);
  put(b, 96, "strl");
  put(b, 100, "strh");
  put32(b, 104, 56);
  put(b, 108, "vids");
  put(b, 112, "MJPG");
  put32(b, 128, 1);  // dwScale
  put32(b, 132, c.FPS);
  put32(b, 140, p.frames);  // dwLength
  put32(b, 144, static_cast<std::uint32_t>(c.Width * c.Height) / 2);
  put32(b, 148, 10'000);  // dwQuality
  put16(b, 160, c.Width & 0xFFFF);
  put16(b, 162, c.Height & 0xFFFF);
  put(b, 164, "strf");
  put32(b, 168, 40);
  put32(b, 172, 40);  // biSize
  put32(b, 176, c.Width);
  put32(b, 180, c.Height);
  put16(b, 184, 1);   // biPlanes
  put16(b, 186, 24);  // biBitCount
  put(b, 188, "MJPG");
  put(b, 212, "indx");
  put32(b, 216, p.indxCb);
  if (p.indxCb != 65'560) {  // finalised: the super index header and entries
    put16(b, 220, 4);
    put32(b, 224, p.superIndex.size());
    put(b, 228, "00dc");
    std::size_t e = 244;
    for (const auto& s : p.superIndex) {
      put64(b, e, s.qwOffset);
      put32(b, e + 8, s.dwSize);
      put32(b, e + 12, s.dwDuration);
      e += 16;
    }
  }
  put(b, 65'780, "LIST");
  put32(b, 65'784, 16);
  put(b, 65'788, "odml");
  put(b, 65'792, "dmlh");
  put32(b, 65'796, 4);
  put32(b, 65'800, p.frames);
  put(b, 65'804, "JUNK");
  // JUNK fills 65,812 to 65,812 + 1,760 = 67,572, exactly where the movi list begins.
  put32(b, 65'808, 1'760);
  put(b, 67'572, "LIST");
  put32(b, 67'576, p.moviSize);
  put(b, 67'580, "movi");
  return b;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// "00dc", length, image, pad byte when the length is odd.
Bytes frameChunk(const Bytes& image) {
  Bytes b(8);
  put(b, 0, "00dc");
  put32(b, 4, image.size());
  append(b, image);
  if (image.size() & 1) b.push_back(0);
  return b;
}

// The standard index's base is added to each entry's dwOffset to reach the frame data just past
// its eight-byte chunk header; cb leaves out its own eight-byte header, so it is 24 plus 8 per
// entry.
Bytes stdIndex(std::uint64_t base, const std::vector<avi::AVIStdIndexEntry>& entries) {
  Bytes b(32 + 8 * entries.size(), 0);
  put(b, 0, "ix00");
  put32(b, 4, 24 + 8 * entries.size());
  put16(b, 8, 2);  // wLongsPerEntry
  b[11] = 1;       // AVI_INDEX_OF_CHUNKS
  put32(b, 12, entries.size());
  put(b, 16, "00dc");
  put64(b, 20, base);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put32(b, 32 + 8 * i, entries[i].dwOffset);
    put32(b, 36 + 8 * i, entries[i].dwSize);
  }
  return b;
}

// A test cannot go on without a writer to return, so after recording the error text the process
// aborts.
avi::StreamWriter create(const std::string& path, avi::Config c, avi::Options o = {}) {
  auto w = avi::NewStreamWriter(path, c, o);
  if (!w) {
    ADD_FAILURE() << w.error().text();
    std::abort();
  }
  return std::move(*w);
}

// Stops at the first differing byte, so a shifted region reports a single failure instead of
// thousands; callers wrap it in ASSERT_NO_FATAL_FAILURE.
void expectBytes(const Bytes& actual, const Bytes& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "first difference at byte " << i;
  }
}

// Used as the Config {Width, Height, FPS} in most tests.
constexpr avi::Config VGA{640, 480, 30};

// ---- header region ----

struct ConfigCase {
  avi::Config config;
  std::uint32_t microSecPerFrame, maxBytesPerSec, suggestedBuffer;
};

TEST(AviHeader, SameLayoutForEveryConfigurationWithDerivedValues) {
  const ConfigCase cases[] = {
      {VGA, 33'333, 1'843'200, 153'600},
      {{1, 1, 1}, 1'000'000, 0, 0},
      {{1920, 1080, 60}, 16'666, 24'883'200, 1'036'800},
      // Products wrap modulo 2^32 (70,000^2 = 0x24101100 after wrapping); rcFrame
      // keeps the low 16 bits of 70,000 = 0x11170.
      {{70'000, 70'000, 1'000'000}, 1, 132'202'496, 302'516'352},
      {{8, 8, 4'294'967'295u}, 0, 858'993'446, 32},
  };
  // Every case reuses h.avi; creating the writer truncates the file, and the file is read while w
  // is still alive, which works because the header region is flushed at creation.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.config.Width << "x" << c.config.Height << "@" << c.config.FPS);
    const std::string path = dir.file("h.avi");
    auto w = create(path, c.config);
    const Bytes f = readFile(path);
    // Written and flushed at creation: nothing but the header region yet.
    ASSERT_NO_FATAL_FAILURE(expectBytes(f, headerRegion(c.config, {})));
    EXPECT_EQ(u32(f, 32), c.microSecPerFrame);
    EXPECT_EQ(u32(f, 36), c.maxBytesPerSec);
    EXPECT_EQ(u32(f, 60), c.suggestedBuffer);
    EXPECT_EQ(u32(f, 144), c.suggestedBuffer);
    EXPECT_EQ(u32(f, 132), c.config.FPS);
    EXPECT_EQ(u32(f, 128), 1u);
  }
}

TEST(AviHeader, EmptyFileAfterFinalize) {
  TempDir dir;
  const std::string path = dir.file("empty.avi");
  auto w = create(path, VGA);
  ASSERT_TRUE(w.Finalize());
  // Finalised with no frames: riffSize is 67,584 − 8, the movi list holds only its four-character
  // tag, and cb = 24 is the super index header with no entries.
  Patched p;
  p.riffSize = 67'576;
  p.moviSize = 4;
  p.indxCb = 24;
  const Bytes f = readFile(path);
  ASSERT_NO_FATAL_FAILURE(expectBytes(f, headerRegion(VGA, p)));
  EXPECT_EQ(u32(f, 224), 0u);  // nEntriesInUse
  EXPECT_EQ(f.size(), 67'584u);
}

// ---- frames ----

TEST(AviFrames, OneEvenFrameFileByteForByte) {
  TempDir dir;
  const std::string path = dir.file("one.avi");
  const Bytes image = pattern(10, 1);
  // With L = 10 the chunk takes 18 bytes at 67,584 and the 40-byte standard index follows at
  // 67,602, making the file 67,642 bytes long.
  const std::uint64_t L = image.size();
  auto w = create(path, VGA);
  ASSERT_TRUE(w.AddFrame(image));
  ASSERT_TRUE(w.Finalize());

  Patched p;
  // riffSize counts everything after its first 8 bytes: 67,642 − 8 = 67,634 = 67,624 + L. The movi
  // size counts from 67,580: 62 = 52 + L.
  p.riffSize = static_cast<std::uint32_t>(67'624 + L);
  p.moviSize = static_cast<std::uint32_t>(52 + L);
  p.frames = 1;
  p.indxCb = 40;
  p.superIndex = {{67'592 + L, 40, 1}};
  Bytes expected = headerRegion(VGA, p);
  append(expected, frameChunk(image));                                        // at 67,584
  // The first segment's base is 24 (segment start 0 + 24), so frame data at 67,592 has offset
  // 67,592 − 24 = 67,568.
  append(expected, stdIndex(24, {{67'568, static_cast<std::uint32_t>(L)}}));  // at 67,592 + L
  ASSERT_NO_FATAL_FAILURE(expectBytes(readFile(path), expected));
}

TEST(AviFrames, OddLengthsArePaddedButIndexedWithTheirOwnLength) {
  TempDir dir;
  const std::string path = dir.file("odd.avi");
  const Bytes a = pattern(5, 10);
  const Bytes b = pattern(3, 20);
  const Bytes c = pattern(4, 30);
  auto w = create(path, VGA);
  for (const Bytes* image : {&a, &b, &c}) ASSERT_TRUE(w.AddFrame(*image));
  ASSERT_TRUE(w.Finalize());

  const Bytes f = readFile(path);
  // Chunks at 67,584, then L + 9 = 14 and 3 + 9 = 12 bytes further.
  EXPECT_EQ(fcc(f, 67'584), "00dc");
  EXPECT_EQ(u32(f, 67'588), 5u);
  EXPECT_EQ(f[67'592 + 5], 0);  // pad
  EXPECT_EQ(fcc(f, 67'598), "00dc");
  EXPECT_EQ(u32(f, 67'602), 3u);
  EXPECT_EQ(f[67'606 + 3], 0);  // pad
  EXPECT_EQ(fcc(f, 67'610), "00dc");
  EXPECT_EQ(u32(f, 67'614), 4u);
  Bytes tail;
  append(tail, frameChunk(a));
  append(tail, frameChunk(b));
  append(tail, frameChunk(c));
  // Data starts at 67,592, 67,606 and 67,618; minus the base of 24 these are 67,568, 67,582 and
  // 67,594. The sizes are 5, 3 and 4, without the pad bytes.
  append(tail, stdIndex(24, {{67'568, 5}, {67'582, 3}, {67'594, 4}}));
  ASSERT_EQ(f.size(), 67'584 + tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), f.begin() + 67'584));
  avitest::Walk walk;
  ASSERT_NO_FATAL_FAILURE(avitest::walk(f, walk));
  EXPECT_EQ(walk.frames, (std::vector<Bytes>{a, b, c}));
}

TEST(AviFrames, EmptyImageIsAZeroLengthChunk) {
  TempDir dir;
  const std::string path = dir.file("zero.avi");
  auto w = create(path, VGA);
  ASSERT_TRUE(w.AddFrame({}));
  ASSERT_TRUE(w.Finalize());
  avitest::Walk walk;
  ASSERT_NO_FATAL_FAILURE(avitest::walk(readFile(path), walk));
  EXPECT_EQ(walk.frames, (std::vector<Bytes>{Bytes{}}));
}

TEST(AviFrames, ImagesKeepTheirOrderThroughTheBufferAndAroundIt) {
  // Small images fill the 4 MiB buffer and flush it mid-image; whole images
  // of DIRECT_WRITE_SIZE and more go out around it, after what it holds.
  std::vector<Bytes> images;
  // Each of these is one byte shorter than the last and stays below DIRECT_WRITE_SIZE, so all of
  // them go through the buffer; the images after them test the threshold itself, a small image
  // between two large ones, and images larger than the buffer.
  for (int i = 0; i < 90; ++i) {
    images.push_back(pattern(avi::DIRECT_WRITE_SIZE - 1 - static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  }
  images.push_back(pattern(avi::DIRECT_WRITE_SIZE, 1));
  images.push_back(pattern(7, 3));
  images.push_back(pattern(avi::WRITE_BUFFER_SIZE + 3, 2));
  images.push_back(pattern(2 * avi::WRITE_BUFFER_SIZE, 5));
  images.push_back(pattern(1, 6));
  TempDir dir;
  Bytes first;
  // Both output paths: splices (Linux) and plain vectored writes (elsewhere).
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "writev");
    const std::string path = dir.file(splice ? "splice.avi" : "writev.avi");
    auto w = create(path, VGA, {.segmentLimit = avi::SEGMENT_LIMIT, .splice = splice});
    for (const Bytes& image : images) ASSERT_TRUE(w.AddFrame(image));
    ASSERT_TRUE(w.Finalize());
    const Bytes f = readFile(path);
    avitest::Walk walk;
    ASSERT_NO_FATAL_FAILURE(avitest::walk(f, walk));
    EXPECT_TRUE(walk.frames == images);
    // Both paths must give identical files, not only the same frames.
    if (first.empty()) {
      first = f;
    } else {
      EXPECT_TRUE(f == first);
    }
  }
}

// ---- segments ----

struct SwitchCase {
  const char* name;
  std::uint64_t limitDelta;  // subtracted from the size that exactly fits both frames
  bool switches;
};

TEST(AviSegments, FrameReachingTheLimitExactlyStaysOneByteMoreSwitches) {
  const Bytes a = pattern(100, 1);  // chunk 108
  const Bytes b = pattern(51, 2);   // chunk 60 with its pad byte
  // 67,752: header region plus both chunks, with the index not counted; a limit of exactly this
  // keeps both frames in one segment, while 67,751 pushes the second into a new one.
  const std::uint64_t exact = 67'584 + 108 + 60;
  const SwitchCase cases[] = {{"limit reached exactly", 0, false}, {"one byte past", 1, true}};
  TempDir dir;
  for (const auto& [c, splice] :
       {std::pair{cases[0], true}, std::pair{cases[1], true}, std::pair{cases[0], false}, std::pair{cases[1], false}}) {
    SCOPED_TRACE(testing::Message() << c.name << (splice ? ", splice" : ", writev"));
    const std::string path = dir.file("seg.avi");
    auto w = create(path, VGA, {.segmentLimit = exact - c.limitDelta, .splice = splice});
    ASSERT_TRUE(w.AddFrame(a));
    ASSERT_TRUE(w.AddFrame(b));
    ASSERT_TRUE(w.Finalize());
    const Bytes f = readFile(path);

    Patched p;
    p.frames = 2;
    Bytes expected;
    if (!c.switches) {
      // Without a switch the standard index at 67,752 holds two entries, 32 + 16 = 48 bytes, and
      // the movi list size is ix + 48 − 67,580.
      const std::uint64_t ix = 67'584 + 108 + 60;
      p.riffSize = static_cast<std::uint32_t>(ix + 48 - 8);
      p.moviSize = static_cast<std::uint32_t>(ix + 48 - 67'576 - 4);
      p.indxCb = 40;
      p.superIndex = {{ix, 48, 2}};
      expected = headerRegion(VGA, p);
      append(expected, frameChunk(a));
      append(expected, frameChunk(b));
      append(expected, stdIndex(24, {{67'568, 100}, {67'676, 51}}));
    } else {
      // The first segment closes with a one-entry index at 67,692; the AVIX segment starts right
      // after it, at e = 67,732.
      const std::uint64_t ix1 = 67'584 + 108;
      const std::uint64_t e = ix1 + 40;  // the second segment's "RIFF"
      const std::uint64_t ix2 = e + 24 + 60;
      const std::uint64_t end = ix2 + 40;
      p.riffSize = static_cast<std::uint32_t>(e - 8);
      p.moviSize = static_cast<std::uint32_t>(e - 67'576 - 4);
      p.indxCb = 56;
      p.superIndex = {{ix1, 40, 1}, {ix2, 40, 1}};
      expected = headerRegion(VGA, p);
      append(expected, frameChunk(a));
      append(expected, stdIndex(24, {{67'568, 100}}));
      Bytes avix(24, 0);
      put(avix, 0, "RIFF");
      // The AVIX RIFF size counts from e + 8, and its movi list size counts from e + 20, i.e. from
      // just after the list's size field.
      put32(avix, 4, end - e - 8);
      put(avix, 8, "AVIX");
      put(avix, 12, "LIST");
      put32(avix, 16, end - (e + 16) - 4);
      put(avix, 20, "movi");
      append(expected, avix);
      append(expected, frameChunk(b));
      // The first frame of every further segment sits 8 bytes past qwBaseOffset.
      append(expected, stdIndex(e + 24, {{8, 51}}));
    }
    ASSERT_NO_FATAL_FAILURE(expectBytes(f, expected));
    avitest::Walk walk;
    ASSERT_NO_FATAL_FAILURE(avitest::walk(f, walk));
    EXPECT_EQ(walk.segments.size(), c.switches ? 2u : 1u);
    EXPECT_EQ(walk.frames, (std::vector<Bytes>{a, b}));
  }
}

// Sizes are drawn from a fixed seed, so runs are repeatable; 0 is possible, which adds zero-length
// frames to the mix.
TEST(AviSegments, ManySegmentsOfRandomFramesReadBackThroughTheIndexes) {
  TempDir dir;
  const std::string path = dir.file("many.avi");
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(0, 3'000);
  std::vector<Bytes> images;
  for (int i = 0; i < 400; ++i) images.push_back(pattern(size(rng), static_cast<std::uint8_t>(i)));
  // Later segments count from their own start: about 20 KB for frames each.
  auto w = create(path, VGA, {20'000});
  for (const Bytes& image : images) ASSERT_TRUE(w.AddFrame(image));
  ASSERT_TRUE(w.Finalize());
  avitest::Walk walk;
  ASSERT_NO_FATAL_FAILURE(avitest::walk(readFile(path), walk));
  // 400 frames averaging about 1.5 KB is about 600 KB, so a 20 KB limit must give many segments;
  // each segment must carry exactly one index.
  EXPECT_GT(walk.segments.size(), 25u);
  EXPECT_EQ(walk.framesPerIndex.size(), walk.segments.size());
  EXPECT_TRUE(walk.frames == images);
}

TEST(AviSegments, EmptySegmentKeepsAFrameLargerThanTheLimit) {
  // With a limit below the header region even the first frame is "too big";
  // each segment still gets its frame instead of being left empty.
  TempDir dir;
  const std::string path = dir.file("small.avi");
  const std::vector<Bytes> images = {pattern(100, 1), pattern(100, 2), pattern(100, 3)};
  // A limit of 50 sits below the 67,584-byte header region and below a 100-byte image's 108-byte
  // chunk, so each frame opens a new segment.
  auto w = create(path, VGA, {50});
  for (const Bytes& image : images) ASSERT_TRUE(w.AddFrame(image));
  ASSERT_TRUE(w.Finalize());
  avitest::Walk walk;
  ASSERT_NO_FATAL_FAILURE(avitest::walk(readFile(path), walk));
  EXPECT_EQ(walk.segments.size(), 3u);
  EXPECT_EQ(walk.framesPerIndex, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(walk.frames, images);
}

TEST(AviSegments, SuperIndexFullRefusesTheFrameAndStaysInItsArea) {
  TempDir dir;
  const std::string path = dir.file("full.avi");
  // 24 + 16 = 40: one 8-byte image per segment.
  auto w = create(path, VGA, {40});
  const Bytes image = pattern(8, 9);
  // One frame per segment: 4,096 frames fill all MAX_SEGMENTS super index entries, so the next one
  // would need a 4,097th.
  for (std::size_t i = 0; i < avi::MAX_SEGMENTS; ++i) ASSERT_TRUE(w.AddFrame(image)) << "frame " << i;
  const auto size = fs::file_size(path);
  auto refused = w.AddFrame(image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "AVI super index is full: a file holds at most 4096 segments");
  // The refused frame wrote nothing, not even a new segment header.
  EXPECT_EQ(fs::file_size(path), size);
  // The writer is left as it was and still makes a complete file.
  ASSERT_TRUE(w.Finalize());
  const Bytes f = readFile(path);
  EXPECT_EQ(u32(f, 216), 65'560u);  // cb fills the reserved area exactly
  EXPECT_EQ(u32(f, 224), 4'096u);
  EXPECT_EQ(fcc(f, 65'780), "LIST");  // the "odml" list right after it is intact
  EXPECT_EQ(fcc(f, 65'788), "odml");
  avitest::Walk walk;
  ASSERT_NO_FATAL_FAILURE(avitest::walk(f, walk));
  EXPECT_EQ(walk.segments.size(), 4'096u);
  EXPECT_EQ(walk.frames.size(), 4'096u);
}

// ---- refusals and failures ----

TEST(AviFailures, FrameOf2GiBIsRefusedBeforeAnythingIsWritten) {
  const std::size_t tooBig = std::size_t{1} << 31;
  // Address space only: the writer refuses before reading a byte.
  void* p = ::mmap(nullptr, tooBig, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  TempDir dir;
  const std::string path = dir.file("huge.avi");
  auto w = create(path, VGA);
  // A size of 2^31 would set the top bit of dwSize, which the reader treats as marking a non-key
  // frame; the writer refuses before touching the mapped pages.
  auto s = w.AddFrame({static_cast<const std::uint8_t*>(p), tooBig});
  ::munmap(p, tooBig);
  ASSERT_FALSE(s);
  // Nothing reached the file, and the writer can still finalise it: the size stays at the header
  // region.
  EXPECT_EQ(s.error().text(), "frame of 2147483648 bytes is too large for an AVI index (at most 2147483647 bytes)");
  ASSERT_TRUE(w.Finalize());
  EXPECT_EQ(fs::file_size(path), 67'584u);
}

TEST(AviFailures, ZeroFpsIsRefusedBeforeTheFileExists) {
  TempDir dir;
  const std::string path = dir.file("zero.avi");
  auto w = avi::NewStreamWriter(path, {640, 480, 0});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "invalid configuration: FPS must be at least 1");
  EXPECT_FALSE(fs::exists(path));
}

TEST(AviFailures, CreateAndHeaderErrorsAreWrapped) {
  TempDir dir;
  const std::string missing = dir.file("no/such/dir.avi");
  auto w = avi::NewStreamWriter(missing, VGA);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "creating file: open " + missing + ": No such file or directory");
  EXPECT_TRUE(w.error().is(std::errc::no_such_file_or_directory));

  // Every write to /dev/full fails with ENOSPC.
  auto full = avi::NewStreamWriter("/dev/full", VGA);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "writing headers: write /dev/full: No space left on device");
  EXPECT_TRUE(full.error().is(std::errc::no_space_on_device));
}

TEST(AviLifecycle, CreatesWithMode0666BeforeUmaskAndTruncates) {
  TempDir dir;
  const std::string path = dir.file("mode.avi");
  {
    std::ofstream old(path);
    old << std::string(100'000, 'x');
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  // With the umask at 0 the new file's permission bits are exactly the mode the writer passed to
  // open; the old umask is restored before any assertion can return early.
  const mode_t saved = ::umask(0);
  const std::string fresh = dir.file("fresh.avi");
  auto w = avi::NewStreamWriter(fresh, VGA);
  ::umask(saved);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto again = avi::NewStreamWriter(path, VGA);
  ASSERT_TRUE(again);
  // The 100,000-byte file made earlier is cut back to the header region, so no stale bytes remain
  // past the writer's output.
  EXPECT_EQ(fs::file_size(path), 67'584u);
}

TEST(AviLifecycle, CloseGivesUpWithoutPatchingAndFinalizeEndsTheWriter) {
  TempDir dir;
  const std::string path = dir.file("closed.avi");
  auto w = create(path, VGA);
  ASSERT_TRUE(w.AddFrame(pattern(10, 1)));
  // Close gives up the file: the buffered frame is dropped and no placeholder is patched, and a
  // second Close does nothing.
  w.Close();
  w.Close();  // harmless
  // The frame was still in the buffer; the placeholders stay.
  ASSERT_NO_FATAL_FAILURE(expectBytes(readFile(path), headerRegion(VGA, {})));
  auto add = w.AddFrame(pattern(2, 1));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().text(), "AVI writer is closed");
  EXPECT_FALSE(w.Finalize());

  const std::string done = dir.file("done.avi");
  auto v = create(done, VGA);
  ASSERT_TRUE(v.Finalize());
  const Bytes finished = readFile(done);
  // After Finalize both AddFrame and a second Finalize fail, and Close leaves the finished file
  // unchanged.
  EXPECT_FALSE(v.AddFrame(pattern(2, 1)));
  EXPECT_FALSE(v.Finalize());
  v.Close();
  EXPECT_EQ(readFile(done), finished);
}

TEST(AviLifecycle, MovedWriterCarriesOn) {
  TempDir dir;
  const std::string path = dir.file("moved.avi");
  auto w = create(path, VGA);
  ASSERT_TRUE(w.AddFrame(pattern(4, 1)));
  // The moved-to writer inherits the first frame, still buffered, and the file position, so both
  // frames appear in order.
  avi::StreamWriter moved = std::move(w);
  ASSERT_TRUE(moved.AddFrame(pattern(6, 2)));
  ASSERT_TRUE(moved.Finalize());
  avitest::Walk walk;
  ASSERT_NO_FATAL_FAILURE(avitest::walk(readFile(path), walk));
  EXPECT_EQ(walk.frames, (std::vector<Bytes>{pattern(4, 1), pattern(6, 2)}));
}

}  // namespace
