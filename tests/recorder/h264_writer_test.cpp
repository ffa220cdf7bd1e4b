/*
 * Drives an H264Writer one RTP packet at a time and checks the Annex B file it leaves behind. Each
 * NAL unit gets a four-byte start code, and nothing is written until a sequence parameter set
 * opens the stream. STAP-A units are split out, FU-A fragments are joined, and malformed packets
 * are refused without disturbing what was already written. The fixture opens a fresh writer on a
 * temporary path for each test. write() parses every packet with ParseRtp before handing it to the
 * writer, and contents() rereads the whole file, so every expectation compares the complete
 * output.
 */
#include "backend/recorder/h264_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"

namespace {

using rectest::Bytes;
using rectest::concat;

// The start code that precedes every unit in the written file.
const Bytes kStart = {0x00, 0x00, 0x00, 0x01};
// Hand-made NAL units: header byte (F=0, NRI, type), then body bytes.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};  // type 7
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};        // type 8
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};  // type 5
const Bytes kSlice = {0x41, 0x9A, 0x02};            // type 1

// Builds a header with version 2, payload type 96, the sequence number split big-endian, and a
// fixed timestamp and SSRC.
Bytes rtp(std::uint16_t seq, const Bytes& payload) {
  Bytes b = {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
             0, 0, 0x0B, 0xB8,   // timestamp
             0, 0, 0x12, 0x34};  // SSRC
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// STAP-A (type 24, NRI 3) aggregating the given units with their sizes.
Bytes stapA(std::initializer_list<Bytes> units) {
  // 0x78 is NRI 3 (0x60) combined with type 24.
  Bytes p = {0x78};
  for (const Bytes& u : units) {
    // Each unit is preceded by its size as 16 bits, big-endian.
    p.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    p.push_back(static_cast<std::uint8_t>(u.size()));
    p.insert(p.end(), u.begin(), u.end());
  }
  return p;
}

// An FU-A fragment of an IDR slice (indicator NRI 3 type 28, header type 5).
Bytes fuA(bool start, bool end, const Bytes& data) {
  // 0x7C is NRI 3 with type 28. The FU header carries the start bit 0x80, the end bit 0x40 and the
  // original type 5.
  Bytes p = {0x7C, static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 0x05)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

class H264WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = recorder::NewH264Writer(path_);
    ASSERT_TRUE(w) << w.error().text();
    // The writer lives in an optional so that SetUp can fill it only after NewH264Writer succeeds.
    writer_.emplace(std::move(*w));
  }

  base::Status write(const Bytes& packet) {
    auto p = common::ParseRtp(packet);
    EXPECT_TRUE(p) << "test packet must parse";
    // Returns a failure, so an unparsable fixture packet cannot pass for a writer result.
    if (!p) return base::fail("unparsable test packet");
    return writer_->WritePacket(*p);
  }

  Bytes contents() { return rectest::readFile(path_); }

  rectest::TempDir dir_;
  std::string path_ = dir_.file("t.h264");
  std::optional<recorder::H264Writer> writer_;
};

TEST_F(H264WriterTest, SingleUnitsEachGetAStartCode) {
  ASSERT_TRUE(write(rtp(1, kSps)));
  ASSERT_TRUE(write(rtp(2, kPps)));
  ASSERT_TRUE(write(rtp(3, kIdr)));
  ASSERT_TRUE(write(rtp(4, kSlice)));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, kPps, kStart, kIdr, kStart, kSlice}));
}

TEST_F(H264WriterTest, NothingBeforeTheFirstSequenceParameterSet) {
  const Bytes shortSps = {0x67, 0x42, 0xC0};  // fewer than four bytes: no start
  // Every unit before the SPS is dropped without error. That includes a STAP-A that carries an SPS
  // second, after a PPS, and an SPS payload under four bytes.
  for (const Bytes& payload : {kSlice, kPps, kIdr, fuA(true, false, {1, 2}), stapA({kPps, kSps}), shortSps}) {
    ASSERT_TRUE(write(rtp(1, payload)));
  }
  EXPECT_TRUE(contents().empty());
  ASSERT_TRUE(write(rtp(10, kSps)));
  ASSERT_TRUE(write(rtp(11, kSlice)));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, kSlice}));
}

TEST_F(H264WriterTest, StapAWithSpsFirstOpensTheStream) {
  ASSERT_TRUE(write(rtp(1, kSlice)));
  // A STAP-A whose first unit is an SPS opens the stream, and both of its units are written; the
  // slice before it is not.
  ASSERT_TRUE(write(rtp(2, stapA({kSps, kPps}))));
  ASSERT_TRUE(write(rtp(3, kIdr)));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, kPps, kStart, kIdr}));
}

TEST_F(H264WriterTest, StapAUnitsThatDoNotFitAreRefusedWhole) {
  ASSERT_TRUE(write(rtp(1, kSps)));
  Bytes overrun = stapA({kPps, kIdr});
  // The index is 1 header byte, then 2 size bytes, then 4 PPS bytes, then 1. That is the low byte
  // of the second size, which turns 5 into 6 with only 5 bytes left.
  overrun[1 + 2 + kPps.size() + 1] += 1;  // second size one past the end
  Bytes cutSize = stapA({kPps});
  cutSize.push_back(0x00);                // half a size field
  const Bytes emptyUnit = {0x78, 0x00, 0x00};
  const Bytes noUnit = {0x78};
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"declared size past the end", overrun},
      {"size field cut off", cutSize},
      {"unit of size zero", emptyUnit},
      {"no unit", noUnit},
  };
  // Every case is refused as a whole. The expected file below holds no PPS from the cut-size case,
  // even though that unit was complete.
  for (const auto& [name, payload] : cases) EXPECT_FALSE(write(rtp(2, payload))) << name;
  // Nothing of the refused packets, and the writer goes on.
  ASSERT_TRUE(write(rtp(3, stapA({kPps, kIdr}))));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, kPps, kStart, kIdr}));
}

TEST_F(H264WriterTest, RefusedSpsPacketKeepsTheStreamClosed) {
  Bytes overrun = stapA({kSps});
  // This is the low byte of the only size, so 0x0040 (64) is declared with 5 bytes left.
  overrun[2] = 0x40;  // size 64, past the end
  EXPECT_FALSE(write(rtp(1, overrun)));
  ASSERT_TRUE(write(rtp(2, kSlice)));  // still before the first SPS: dropped
  EXPECT_TRUE(contents().empty());
}

TEST_F(H264WriterTest, FuAFragmentsAreJoinedIntoOneUnit) {
  ASSERT_TRUE(write(rtp(1, kSps)));
  ASSERT_TRUE(write(rtp(2, fuA(true, false, {0x88, 0x84}))));
  ASSERT_TRUE(write(rtp(3, fuA(false, false, {0x01}))));
  ASSERT_TRUE(write(rtp(4, fuA(false, false, {0x02, 0x03}))));
  EXPECT_EQ(contents(), concat({kStart, kSps}));  // nothing until the end bit
  ASSERT_TRUE(write(rtp(5, fuA(false, true, {0x04}))));
  // Header byte: F and NRI of the indicator (0x7C & 0xE0) with type 5.
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, {0x65, 0x88, 0x84, 0x01, 0x02, 0x03, 0x04}}));
}

TEST_F(H264WriterTest, FuAAcrossTheSequenceNumberWrap) {
  ASSERT_TRUE(write(rtp(65534, kSps)));
  ASSERT_TRUE(write(rtp(65535, fuA(true, false, {0x10}))));
  // Sequence number 0 counts as the successor of 65535, so the unit completes.
  ASSERT_TRUE(write(rtp(0, fuA(false, true, {0x11}))));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, {0x65, 0x10, 0x11}}));
}

TEST_F(H264WriterTest, BrokenFuAUnitsAreDroppedAndTheNextOneWritten) {
  ASSERT_TRUE(write(rtp(1, kSps)));
  EXPECT_FALSE(write(rtp(2, fuA(false, true, {0x01}))));         // end without a start
  EXPECT_FALSE(write(rtp(3, {0x7C})));                           // no FU header
  ASSERT_TRUE(write(rtp(4, fuA(true, false, {0x02}))));
  // A gap in sequence numbers discards the open unit, so this end fragment and the next one are
  // refused.
  EXPECT_FALSE(write(rtp(6, fuA(false, true, {0x03}))));         // fragment 5 lost
  EXPECT_FALSE(write(rtp(7, fuA(false, true, {0x04}))));         // that unit is gone
  ASSERT_TRUE(write(rtp(8, fuA(true, false, {0x05}))));
  // A non-fragment packet abandons the partial unit, so the end fragment at 10 has no start.
  ASSERT_TRUE(write(rtp(9, kSlice)));                            // interrupts the unit
  EXPECT_FALSE(write(rtp(10, fuA(false, true, {0x06}))));
  ASSERT_TRUE(write(rtp(11, fuA(true, false, {0x07}))));
  ASSERT_TRUE(write(rtp(12, fuA(false, true, {0x08}))));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, kSlice, kStart, {0x65, 0x07, 0x08}}));
}

TEST_F(H264WriterTest, UnknownTypesAreRefusedAndEmptyPayloadsIgnored) {
  ASSERT_TRUE(write(rtp(1, kSps)));
  for (int type : {0, 25, 26, 27, 29, 30, 31}) {
    // Builds a header byte of 0x60 | type. The types tried are 0, 25 to 27 and 29 to 31.
    const Bytes payload = {static_cast<std::uint8_t>(0x60 | type), 0x11, 0x22, 0x33};
    auto st = write(rtp(2, payload));
    ASSERT_FALSE(st) << type;
    EXPECT_EQ(st.error().text(), "H.264 NAL unit type " + std::to_string(type) + " is not supported");
  }
  // An empty payload is accepted and writes nothing.
  EXPECT_TRUE(write(rtp(3, {})));
  ASSERT_TRUE(write(rtp(4, kSlice)));
  EXPECT_EQ(contents(), concat({kStart, kSps, kStart, kSlice}));
}

TEST_F(H264WriterTest, CloseTwiceIsHarmless) {
  ASSERT_TRUE(write(rtp(1, kSps)));
  EXPECT_TRUE(writer_->Close());
  EXPECT_TRUE(writer_->Close());
  auto st = write(rtp(2, kSlice));
  ASSERT_FALSE(st);
  // After Close, writes fail with a bad file descriptor error rather than reopening anything.
  EXPECT_TRUE(st.error().is(std::errc::bad_file_descriptor));
  EXPECT_EQ(contents(), concat({kStart, kSps}));
}

TEST(H264Writer, OpenFailureIsTheOpenError) {
  rectest::TempDir dir;
  const auto path = dir.file("missing/x.h264");
  auto w = recorder::NewH264Writer(path);
  ASSERT_FALSE(w);
  // The error names the operation and the path, followed by the system message.
  EXPECT_EQ(w.error().text(), "open " + path + ": No such file or directory");
}

TEST(H264Writer, WriteFailureIsReturned) {
  // /dev/full opens normally, but every write to it fails with ENOSPC.
  auto w = recorder::NewH264Writer("/dev/full");
  ASSERT_TRUE(w);
  const Bytes packet = rtp(1, kSps);
  auto p = common::ParseRtp(packet);
  ASSERT_TRUE(p);
  auto st = w->WritePacket(*p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/full: No space left on device");
}

}  // namespace
