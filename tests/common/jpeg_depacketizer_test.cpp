/*
 * Drives common::CreateDecoder, which takes RTP JPEG datagrams one at a time and returns either a
 * complete JPEG image or an error code: incomplete while a frame waits for fragments, hole when a
 * fragment does not continue it, and malformed, unsupported or missingTables. The decoder rebuilds
 * the image headers from the packet's type, Q, size, restart and table headers, then appends the
 * scan bytes and an EOI. Packets are built with JpegPacket and checked with segment, decode and
 * afterScanHeader. Real scans come from the camsim encoder, so rebuilt images can be decoded and
 * compared pixel by pixel. Tables for high Q values are kept per Q, in a JpegTableCache that
 * decoders can share.
 */
#include "backend/common/jpeg_depacketizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/common/jpeg_test_support.hpp"
#include "tools/camsim/packetizer.hpp"
#include "tools/camsim/pattern.hpp"

namespace {

using namespace jpegtest;
using common::JpegDepacketizerErrc;
using Errc = common::JpegDepacketizerErrc;

// A 16x16 picture encoded by libjpeg-turbo, taken apart: its scan data makes
// hand-built packets that really decode.
struct Sample {
  Bytes jpeg;
  // The two 64-byte quantization tables, the scan bytes and the restart interval are what the
  // hand-built packets carry.
  camsim::JpegParts parts;
};

// Encodes a camsim test pattern with the given quality, sampling and restart interval, then splits
// the JPEG into its parts.
Sample sample(int width, int height, int quality, camsim::Subsampling s = camsim::Subsampling::k420,
              int restart = 0) {
  auto jpeg = camsim::EncodeJpeg(camsim::PatternRgb(width, height, 3), width, height, quality, s, restart);
  EXPECT_TRUE(jpeg) << jpeg.error().text();
  Sample out{std::move(*jpeg), {}};
  auto parts = camsim::ParseJpeg(out.jpeg);
  EXPECT_TRUE(parts) << parts.error().text();
  out.parts = *parts;
  return out;
}

Bytes scanOf(const Sample& s) { return Bytes(s.parts.scan.begin(), s.parts.scan.end()); }

// Luminance, then chrominance: 128 bytes, the order and length an in-band table header of
// precision 0 carries.
Bytes bothTables(const Sample& s) {
  Bytes t = s.parts.tables[0];
  t.insert(t.end(), s.parts.tables[1].begin(), s.parts.tables[1].end());
  return t;
}

// Records the error and returns null, so callers stop at ASSERT_TRUE(image).
common::JpegImage mustImage(const base::Result<common::JpegImage>& r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

// --- The rebuilt headers ------------------------------------------------------

TEST(JpegDepacketizer, RebuildsTheHeadersOfTheRfc) {
  auto d = common::CreateDecoder();
  JpegPacket p;  // type 1, Q 50, 16x16, one packet
  p.data = {0x12, 0x34};
  // Two scan bytes in a single marked packet. The rebuilt image is then checked segment by
  // segment.
  auto image = mustImage(feed(d, p.datagram()));
  ASSERT_TRUE(image);
  const Bytes& b = *image;

  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0xFF, 0xD8}));
  const Bytes dqt = segment(b, 0xDB);
  // 4 bytes of marker and length, then one id byte and 64 values per table. The length field 0x84
  // is 132 = 2 + 2 * 65.
  ASSERT_EQ(dqt.size(), 4u + 2 * 65);
  EXPECT_EQ(Bytes(dqt.begin(), dqt.begin() + 5), (Bytes{0xFF, 0xDB, 0x00, 0x84, 0x00}));
  // Q 50 scales Table K.1 by exactly 1; its first values in zig-zag order.
  EXPECT_EQ(Bytes(dqt.begin() + 5, dqt.begin() + 13), (Bytes{16, 11, 12, 14, 12, 10, 16, 14}));
  EXPECT_EQ(dqt[69], 0x01);  // the chrominance table's id
  EXPECT_EQ(Bytes(dqt.begin() + 70, dqt.begin() + 78), (Bytes{17, 18, 18, 24, 21, 24, 47, 26}));
  EXPECT_TRUE(segment(b, 0xDD).empty()) << "no DRI without restart markers";
  EXPECT_EQ(segment(b, 0xC0), (Bytes{
                                  0xFF, 0xC0, 0x00, 0x11,  // SOF0, length 17
                                  8,                       // sample precision
                                  0x00, 0x10, 0x00, 0x10,  // height 16, width 16
                                  3,                       // components
                                  1, 0x22, 0,              // Y: 2x2, table 0
                                  2, 0x11, 1,              // Cb: 1x1, table 1
                                  3, 0x11, 1,              // Cr: 1x1, table 1
                              }));
  // The four standard Huffman tables: luminance DC and AC, chrominance DC and AC.
  const Bytes dhtMarker = {0xFF, 0xC4};
  std::vector<std::pair<unsigned, std::uint8_t>> dht;  // length, class/id
  for (auto at = std::search(b.begin(), b.end(), dhtMarker.begin(), dhtMarker.end()); at != b.end();
       at = std::search(at + 2, b.end(), dhtMarker.begin(), dhtMarker.end())) {
    dht.emplace_back(unsigned(at[2] << 8 | at[3]), at[4]);
  }
  // 31 = 2 length bytes + 1 class/id byte + 16 code counts + 12 DC symbols. 181 has 162 AC symbols
  // in place of the 12.
  EXPECT_EQ(dht, (std::vector<std::pair<unsigned, std::uint8_t>>{{31, 0x00}, {181, 0x10}, {31, 0x01}, {181, 0x11}}));
  const Bytes tail = {
      0xFF, 0xDA, 0x00, 0x0C,  // SOS, length 12
      3,                       // components
      1, 0x00,                 // Y: DC 0, AC 0
      2, 0x11,                 // Cb: DC 1, AC 1
      3, 0x11,                 // Cr: DC 1, AC 1
      0, 63, 0,                // Ss, Se, Ah/Al
      0x12, 0x34,              // the payload
      0xFF, 0xD9,              // EOI, added
  };
  ASSERT_GE(b.size(), tail.size());
  // The image must end with the scan header, the packet's payload and an EOI.
  EXPECT_EQ(Bytes(b.end() - static_cast<std::ptrdiff_t>(tail.size()), b.end()), tail);
}

TEST(JpegDepacketizer, DerivedTablesEqualThoseOfTheIjgEncoder) {
  // libjpeg-turbo's quality setting is the IJG scaling the RFC prescribes for
  // Q 1-99, so its DQT is the golden reference.
  for (int q : {1, 5, 10, 25, 49, 50, 51, 75, 90, 99}) {
    const Sample s = sample(16, 16, q);
    const common::JpegQuantTables derived = common::JpegTablesForQ(q);
    ASSERT_TRUE(derived.table[0] && derived.table[1]);
    // Only the first 64 bytes are compared: the 8-bit table the encoder wrote.
    EXPECT_EQ(Bytes(derived.table[0]->bytes.begin(), derived.table[0]->bytes.begin() + 64), s.parts.tables[0])
        << "Q " << q;
    EXPECT_EQ(Bytes(derived.table[1]->bytes.begin(), derived.table[1]->bytes.begin() + 64), s.parts.tables[1])
        << "Q " << q;
  }
}

// The packet carries only Q and the encoder's scan. The pixels match only if the derived tables
// equal those the scan was coded with.
TEST(JpegDepacketizer, ImagesWithDerivedTablesDecodeToTheEncodersPicture) {
  for (int q : {20, 75, 95}) {
    const Sample s = sample(16, 16, q);
    auto d = common::CreateDecoder();
    JpegPacket p;
    p.q = static_cast<std::uint8_t>(q);
    p.data = scanOf(s);
    auto image = mustImage(feed(d, p.datagram()));
    ASSERT_TRUE(image);
    auto rebuilt = decode(*image);
    auto original = decode(s.jpeg);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    ASSERT_TRUE(original);
    EXPECT_EQ(rebuilt->rgb, original->rgb) << "Q " << q;
  }
}

TEST(JpegDepacketizer, TypeChoosesSamplingAndRestartTypesAddDri) {
  struct Case {
    std::uint8_t type;
    std::uint8_t lumaSampling;
    bool dri;
  };
  // Types 0 and 64 give luma sampling 2x1, and 1 and 65 give 2x2. Types 64 and 65 also need a
  // restart header, whose interval 0x0102 must appear in the DRI.
  for (const Case c : {Case{0, 0x21, false}, Case{1, 0x22, false}, Case{64, 0x21, true}, Case{65, 0x22, true}}) {
    auto d = common::CreateDecoder();
    JpegPacket p;
    p.type = c.type;
    if (c.type >= 64) p.restartHeader = restartHeader(0x0102);
    p.data = {0x00};
    auto image = mustImage(feed(d, p.datagram()));
    ASSERT_TRUE(image);
    // Index 11 of SOF0 is the first component's sampling byte: 2 marker, 2 length, 1 precision, 4
    // size, 1 count and 1 id bytes come before it.
    EXPECT_EQ(segment(*image, 0xC0).at(11), c.lumaSampling) << "type " << int(c.type);
    EXPECT_EQ(segment(*image, 0xDD), (c.dri ? Bytes{0xFF, 0xDD, 0x00, 0x04, 0x01, 0x02} : Bytes{}))
        << "type " << int(c.type);
  }
}

TEST(JpegDepacketizer, RealScansOfEachTypeDecode) {
  struct Case {
    camsim::Subsampling subsampling;
    int restart;
    std::uint8_t type;
  };
  for (const Case c : {Case{camsim::Subsampling::k422, 0, 0}, Case{camsim::Subsampling::k420, 0, 1},
                       Case{camsim::Subsampling::k422, 2, 64}, Case{camsim::Subsampling::k420, 1, 65}}) {
    // 48x32 pixels become width 6 and height 4, since the packet counts in units of 8 pixels.
    const Sample s = sample(48, 32, 80, c.subsampling, c.restart);
    ASSERT_EQ(s.parts.restartInterval, c.restart);
    auto d = common::CreateDecoder();
    JpegPacket p;
    p.type = c.type;
    // Q 255 makes the packet carry the encoder's own tables in band.
    p.q = 255;
    p.width = 6;
    p.height = 4;
    // The encoder's restart interval goes into the restart header, so the DRI matches the markers
    // inside its scan.
    if (c.restart) p.restartHeader = restartHeader(static_cast<std::uint16_t>(c.restart));
    p.tableHeader = tableHeader(0, bothTables(s));
    p.data = scanOf(s);
    auto image = mustImage(feed(d, p.datagram()));
    ASSERT_TRUE(image);
    auto rebuilt = decode(*image);
    ASSERT_TRUE(rebuilt) << "type " << int(c.type) << ": " << rebuilt.error().text();
    EXPECT_EQ(rebuilt->rgb, decode(s.jpeg)->rgb) << "type " << int(c.type);
  }
}

// --- Malformed and unsupported headers ---------------------------------------

TEST(JpegDepacketizer, RefusesBrokenHeaders) {
  const Bytes tables(128, 1);
  struct Case {
    const char* name;
    Bytes payload;  // after the RTP header
    Errc expected;
  };
  // Each payload starts with the 8-byte main header, whose bytes 4 to 7 are type, Q, width and
  // height. Types 64 and up add a 4-byte restart header. The in-band Q values here add a table
  // header of MBZ, precision and a 16-bit length.
  const std::vector<Case> cases = {
      {"empty payload", {}, Errc::malformed},
      {"main header cut", {0, 0, 0, 0, 1, 50, 2}, Errc::malformed},
      {"restart header cut", {0, 0, 0, 0, 65, 50, 2, 2, 0, 4, 0xFF}, Errc::malformed},
      {"table header cut", {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0}, Errc::malformed},
      {"tables longer than the packet", [&] {
         // The length says 129, but only 128 table bytes follow.
         Bytes b = {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0, 129};
         b.insert(b.end(), tables.begin(), tables.end());
         return b;
       }(), Errc::malformed},
      {"Q 255 without tables", {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0, 0, 0xAA}, Errc::malformed},
      {"part of a table", {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0, 32, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8,
                           1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8},
       Errc::malformed},
      {"16-bit tables declared, one and a half sent", [&] {
         // Precision 3 marks both tables as 16-bit, which needs 256 bytes, yet 192 are declared
         // and sent.
         Bytes b = {0, 0, 0, 0, 1, 255, 2, 2, 0, 3, 0, 192};
         b.insert(b.end(), 192, 1);
         return b;
       }(), Errc::malformed},
      {"zero width", {0, 0, 0, 0, 1, 50, 0, 2, 0xAA}, Errc::malformed},
      {"zero height", {0, 0, 0, 0, 1, 50, 2, 0, 0xAA}, Errc::malformed},
      {"Q 0", {0, 0, 0, 0, 1, 0, 2, 2, 0xAA}, Errc::unsupported},
      {"Q 100", {0, 0, 0, 0, 1, 100, 2, 2, 0xAA}, Errc::unsupported},
      {"Q 127", {0, 0, 0, 0, 1, 127, 2, 2, 0xAA}, Errc::unsupported},
      {"type 2", {0, 0, 0, 0, 2, 50, 2, 2, 0xAA}, Errc::unsupported},
      {"type 66", {0, 0, 0, 0, 66, 50, 2, 2, 0, 4, 0xFF, 0xFF, 0xAA}, Errc::unsupported},
      {"type 128", {0, 0, 0, 0, 128, 50, 2, 2, 0xAA}, Errc::unsupported},
      {"Q 200 never received", {0, 0, 0, 0, 1, 200, 2, 2, 0, 0, 0, 0, 0xAA}, Errc::missingTables},
  };
  // Q 0, 100 and 127 and types 2, 66 and 128 count as unsupported, not malformed. Q 200 with an
  // empty table header and no earlier tables counts as missingTables.
  for (const Case& c : cases) {
    auto d = common::CreateDecoder();
    JpegPacket p;
    auto r = feed(d, p.wrap(c.payload));
    EXPECT_EQ(errcOf(r), c.expected) << c.name << ": " << (r ? "an image" : r.error().text());
    // Whatever the error, no half-built frame is kept.
    EXPECT_FALSE(d.frameInProgress()) << c.name;
  }
}

TEST(JpegDepacketizer, AcceptsWhatTheRfcSaysToIgnore) {
  const Sample s = sample(16, 16, 80);
  Bytes threeTables = bothTables(s);
  // A third table after the two: 192 table bytes in all.
  threeTables.insert(threeTables.end(), s.parts.tables[1].begin(), s.parts.tables[1].end());
  struct Case {
    const char* name;
    std::uint8_t mbz;
    std::uint8_t precision;
    Bytes tables;
  };
  // Bits beyond the two tables' precision, extra table bytes and a nonzero MBZ byte are all
  // ignored. The image still decodes to the encoder's picture.
  for (const Case& c : {Case{"precision bits beyond the two tables", 0, 0xFC, bothTables(s)},
                        Case{"a third table", 0, 0, threeTables}, Case{"MBZ not zero", 7, 0, bothTables(s)}}) {
    auto d = common::CreateDecoder();
    JpegPacket p;
    p.q = 255;
    p.tableHeader = tableHeader(c.precision, c.tables);
    (*p.tableHeader)[0] = c.mbz;
    p.data = scanOf(s);
    auto image = mustImage(feed(d, p.datagram()));
    ASSERT_TRUE(image) << c.name;
    auto rebuilt = decode(*image);
    ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error().text();
    EXPECT_EQ(rebuilt->rgb, decode(s.jpeg)->rgb) << c.name;
  }
}

// --- Fragments --------------------------------------------------------------

JpegPacket fragment(std::uint32_t offset, Bytes data, bool marker, std::uint32_t timestamp = 9000) {
  JpegPacket p;
  p.offset = offset;
  p.data = std::move(data);
  p.marker = marker;
  p.timestamp = timestamp;
  return p;
}

TEST(JpegDepacketizer, JoinsFragmentsInOrder) {
  auto d = common::CreateDecoder();
  // Offsets 0, 3 and 6 each equal the byte count received so far, so the three pieces join into
  // bytes 1 to 8.
  EXPECT_EQ(errcOf(feed(d, fragment(0, {1, 2, 3}, false).datagram())), Errc::incomplete);
  EXPECT_EQ(errcOf(feed(d, fragment(3, {4, 5, 6}, false).datagram())), Errc::incomplete);
  auto image = mustImage(feed(d, fragment(6, {7, 8}, true).datagram()));
  ASSERT_TRUE(image);
  // The fragments are joined in order and EOI follows them.
  EXPECT_EQ(afterScanHeader(*image), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xD9}));
  EXPECT_FALSE(d.frameInProgress());
}

TEST(JpegDepacketizer, FragmentsThatDoNotContinueTheFrameLoseIt) {
  struct Case {
    const char* name;
    JpegPacket second;
    Errc expected;
  };
  // Same offset as a proper continuation; only Q differs.
  JpegPacket otherQ = fragment(3, {4, 5, 6}, false);
  otherQ.q = 60;
  const std::vector<Case> cases = {
      {"a hole", fragment(5, {4, 5, 6}, false), Errc::hole},
      {"the first fragment again", fragment(1, {2, 3}, false), Errc::hole},
      {"another timestamp", fragment(3, {4, 5, 6}, false, 12000), Errc::hole},
      {"another Q", otherQ, Errc::hole},
  };
  // Each case starts a frame with 3 bytes at offset 0. Then a fragment at offset 5 or 1, with
  // timestamp 12000, or with Q 60 fails to continue it.
  for (const Case& c : cases) {
    auto d = common::CreateDecoder();
    ASSERT_EQ(errcOf(feed(d, fragment(0, {1, 2, 3}, false).datagram())), Errc::incomplete);
    EXPECT_EQ(errcOf(feed(d, c.second.datagram())), c.expected) << c.name;
    EXPECT_FALSE(d.frameInProgress()) << c.name;
    // The rest of the lost frame yields nothing; the next frame is whole again.
    EXPECT_EQ(errcOf(feed(d, fragment(6, {7}, true).datagram())), Errc::hole) << c.name;
    // A new frame starts at offset 0 with its own timestamp and completes in one marked fragment.
    auto next = feed(d, fragment(0, {9}, true, 12000).datagram());
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(afterScanHeader(**next), (Bytes{9, 0xFF, 0xD9})) << c.name;
  }
}

TEST(JpegDepacketizer, OffsetZeroStartsAFreshFrame) {
  auto d = common::CreateDecoder();
  EXPECT_EQ(errcOf(feed(d, fragment(0, {1, 1}, false, 100).datagram())), Errc::incomplete);
  // Offset 0 with timestamp 200 drops the frame of timestamp 100, so its bytes 1, 1 never appear.
  EXPECT_EQ(errcOf(feed(d, fragment(0, {2, 2}, false, 200).datagram())), Errc::incomplete);
  auto image = mustImage(feed(d, fragment(2, {3}, true, 200).datagram()));
  ASSERT_TRUE(image);
  EXPECT_EQ(afterScanHeader(*image), (Bytes{2, 2, 3, 0xFF, 0xD9}));
}

TEST(JpegDepacketizer, AMarkerWithoutTheStartIsNoImage) {
  auto d = common::CreateDecoder();
  // Offset 40 with nothing before it cannot complete any frame.
  EXPECT_EQ(errcOf(feed(d, fragment(40, {1}, true).datagram())), Errc::hole);
}

TEST(JpegDepacketizer, ResetDropsTheFrameInProgress) {
  auto d = common::CreateDecoder();
  ASSERT_EQ(errcOf(feed(d, fragment(0, {1}, false).datagram())), Errc::incomplete);
  d.reset();
  // After reset, offset 1 has no frame to continue.
  EXPECT_EQ(errcOf(feed(d, fragment(1, {2}, true).datagram())), Errc::hole);
}

TEST(JpegDepacketizer, EndOfImageIsAddedOnlyWhenMissing) {
  struct Case {
    Bytes data;
    Bytes expected;
  };
  // A scan already ending in FF D9 is kept as it is. A lone FF, a lone D9, an empty scan, or FF D9
  // followed by more data each get FF D9 appended.
  for (const Case& c : {Case{{0x11, 0xFF, 0xD9}, {0x11, 0xFF, 0xD9}},
                        Case{{0x11, 0xFF}, {0x11, 0xFF, 0xFF, 0xD9}},
                        Case{{0xD9}, {0xD9, 0xFF, 0xD9}},
                        Case{{}, {0xFF, 0xD9}},
                        Case{{0xFF, 0xD9, 0x00}, {0xFF, 0xD9, 0x00, 0xFF, 0xD9}}}) {
    auto d = common::CreateDecoder();
    auto image = mustImage(feed(d, fragment(0, c.data, true).datagram()));
    ASSERT_TRUE(image);
    EXPECT_EQ(afterScanHeader(*image), c.expected);
  }
}

TEST(JpegDepacketizer, EndOfImageSplitAcrossFragmentsIsSeen) {
  auto d = common::CreateDecoder();
  ASSERT_EQ(errcOf(feed(d, fragment(0, {0x11, 0xFF}, false).datagram())), Errc::incomplete);
  // The FF ending the first fragment and the D9 starting the second form the end marker, so none
  // is added.
  auto image = mustImage(feed(d, fragment(2, {0xD9}, true).datagram()));
  ASSERT_TRUE(image);
  EXPECT_EQ(afterScanHeader(*image), (Bytes{0x11, 0xFF, 0xD9}));
}

TEST(JpegDepacketizer, FramesEndAtTwoToTheTwentyFourBytes) {
  auto d = common::CreateDecoder();
  const std::size_t chunk = 65000;
  std::uint32_t offset = 0;
  Bytes data(chunk, 0x55);
  // 258 fragments of 65000 bytes reach 16,770,000, which leaves room = 16,777,216 - 16,770,000 =
  // 7216 bytes.
  while (offset + chunk < (1u << 24)) {
    ASSERT_EQ(errcOf(feed(d, fragment(offset, data, false).datagram())), Errc::incomplete) << offset;
    offset += chunk;
  }
  const std::size_t room = (1u << 24) - offset;
  // Exactly up to the limit is allowed; one byte beyond is not.
  auto atLimit = feed(d, fragment(offset, Bytes(room, 0x55), true).datagram());
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  d.reset();
  offset = 0;
  while (offset + chunk < (1u << 24)) {
    ASSERT_EQ(errcOf(feed(d, fragment(offset, data, false).datagram())), Errc::incomplete);
    offset += chunk;
  }
  // 7217 bytes would put the frame one byte over 2^24.
  EXPECT_EQ(errcOf(feed(d, fragment(offset, Bytes(room + 1, 0x55), true).datagram())), Errc::malformed);
}

// --- Quantization tables ------------------------------------------------------

TEST(JpegDepacketizer, InBandTablesGoIntoTheImage) {
  // Luminance runs 1 to 64 and chrominance 200 down to 137, so every value is distinct and fits in
  // 8 bits.
  Bytes luma(64), chroma(64);
  for (std::size_t i = 0; i < 64; ++i) {
    luma[i] = static_cast<std::uint8_t>(i + 1);
    chroma[i] = static_cast<std::uint8_t>(200 - i);
  }
  Bytes eight = luma;
  eight.insert(eight.end(), chroma.begin(), chroma.end());
  // The same values as 16-bit tables: they fit 8 bits, so they come out as 8-bit ones.
  Bytes sixteen;
  // Each value becomes big-endian 16 bits with a zero high byte. Precision 3 below marks both
  // tables as 16-bit.
  for (auto v : eight) sixteen.insert(sixteen.end(), {0, v});
  // Both cases must yield one DQT holding 8-bit tables 0 and 1.
  Bytes expected = {0xFF, 0xDB, 0x00, 0x84, 0x00};
  expected.insert(expected.end(), luma.begin(), luma.end());
  expected.push_back(0x01);
  expected.insert(expected.end(), chroma.begin(), chroma.end());

  for (const auto& [precision, tables] : {std::pair<std::uint8_t, Bytes>{0, eight}, {3, sixteen}}) {
    auto d = common::CreateDecoder();
    JpegPacket p;
    p.q = 255;
    p.tableHeader = tableHeader(precision, tables);
    p.data = {0};
    auto image = mustImage(feed(d, p.datagram()));
    ASSERT_TRUE(image);
    EXPECT_EQ(segment(*image, 0xDB), expected) << "precision " << int(precision);
  }
}

TEST(JpegDepacketizer, SixteenBitValuesAboveTwoFiftyFiveStaySixteenBit) {
  const Sample s = sample(16, 16, 80);
  Bytes tables;
  for (int i = 0; i < 64; ++i) tables.insert(tables.end(), {0x01, 0x2C});  // 300: 16-bit luminance
  for (int i = 0; i < 64; ++i) tables.push_back(9);                       // 8-bit chrominance
  auto d = common::CreateDecoder();
  JpegPacket p;
  p.q = 255;
  // Precision bit 0 makes only table 0 16-bit: 128 + 64 table bytes.
  p.tableHeader = tableHeader(0x01, tables);
  p.data = scanOf(s);
  auto image = mustImage(feed(d, p.datagram()));
  ASSERT_TRUE(image);
  const Bytes dqt = segment(*image, 0xDB);
  // The luminance table takes 1 + 128 bytes and the chrominance 1 + 64. The length field, 196,
  // counts these and itself.
  ASSERT_EQ(dqt.size(), 4u + 129 + 65);
  EXPECT_EQ(dqt[2] << 8 | dqt[3], 2 + 129 + 65);
  EXPECT_EQ(dqt[4], 0x10);  // 16-bit, table 0
  EXPECT_EQ(dqt[5] << 8 | dqt[6], 300);
  EXPECT_EQ(dqt[4 + 129], 0x01);  // 8-bit, table 1
  auto decoded = decode(*image);
  EXPECT_TRUE(decoded) << decoded.error().text();
}

TEST(JpegDepacketizer, OneTableServesAllComponents) {
  // ffmpeg's encoder quantizes chrominance with the luminance table and sends just that one.
  const Sample s = sample(16, 16, 80);
  Bytes table(64);
  for (std::size_t i = 0; i < 64; ++i) table[i] = static_cast<std::uint8_t>(3 + i % 5);
  auto d = common::CreateDecoder();
  JpegPacket p;
  p.q = 255;
  p.tableHeader = tableHeader(0, table);
  p.data = scanOf(s);
  auto image = mustImage(feed(d, p.datagram()));
  ASSERT_TRUE(image);
  // One DQT with a single table: 4 + 65 bytes.
  EXPECT_EQ(segment(*image, 0xDB).size(), 4u + 65);
  // Bytes 12, 15 and 18 of SOF0 are the table selectors of the three components.
  const Bytes sof = segment(*image, 0xC0);
  EXPECT_EQ(sof[12], 0);  // Y
  EXPECT_EQ(sof[15], 0);  // Cb
  EXPECT_EQ(sof[18], 0);  // Cr
  EXPECT_TRUE(decode(*image)) << "every component refers to a table the image defines";
}

TEST(JpegDepacketizer, TablesOfQ128To254AreRememberedPerQ) {
  const Sample s = sample(16, 16, 80);
  // Both decoders below share this cache; the fresh decoder further down has none.
  auto cache = std::make_shared<common::JpegTableCache>();
  auto first = common::CreateDecoder(cache);
  JpegPacket withTables;
  withTables.q = 200;
  withTables.tableHeader = tableHeader(0, bothTables(s));
  withTables.data = scanOf(s);
  auto reference = mustImage(feed(first, withTables.datagram()));
  ASSERT_TRUE(reference);

  JpegPacket without = withTables;
  // An empty table header, so the tables for Q 200 must come from what was received before.
  without.tableHeader = tableHeader(0, {});
  auto again = mustImage(feed(first, without.datagram()));
  ASSERT_TRUE(again);
  // The remembered tables rebuild the same image byte for byte.
  EXPECT_EQ(*again, *reference);

  // The routine replaces its depacketizer after a loss and hands over the cache.
  auto second = common::CreateDecoder(cache);
  auto afterLoss = mustImage(feed(second, without.datagram()));
  ASSERT_TRUE(afterLoss);
  EXPECT_EQ(*afterLoss, *reference);

  auto fresh = common::CreateDecoder();
  // Without the cache, the same packet has no tables to use.
  EXPECT_EQ(errcOf(feed(fresh, without.datagram())), Errc::missingTables);

  JpegPacket otherQ = without;
  otherQ.q = 201;
  // Tables are kept per Q, so Q 201 finds none.
  EXPECT_EQ(errcOf(feed(second, otherQ.datagram())), Errc::missingTables);
}

TEST(JpegDepacketizer, NewerTablesForAQReplaceOlderOnes) {
  auto d = common::CreateDecoder();
  JpegPacket p;
  p.q = 130;
  p.data = {0};
  p.tableHeader = tableHeader(0, Bytes(128, 4));
  ASSERT_TRUE(feed(d, p.datagram()));
  p.tableHeader = tableHeader(0, Bytes(128, 7));
  ASSERT_TRUE(feed(d, p.datagram()));
  p.tableHeader = tableHeader(0, {});
  auto image = mustImage(feed(d, p.datagram()));
  ASSERT_TRUE(image);
  // Byte 5 is the first luminance value: 7 from the second packet, not 4 from the first.
  EXPECT_EQ(segment(*image, 0xDB)[5], 7);
}

TEST(JpegDepacketizer, HeadersFollowEveryFramesOwnParameters) {
  // Headers are built once and reused while the packets repeat what they
  // follow from; every change must show in the next image.
  struct Frame {
    std::uint8_t type, q, width;
    std::uint16_t restart;
    std::uint8_t tableValue;  // Q 255: the in-band tables' value
    std::uint8_t expectedLuma;
  };
  // The columns are type, Q, width, restart interval, in-band table value and expected first
  // luminance value. Frame 2 changes only the table values, frame 5 the width and frame 6 Q 50 to
  // 90. Frames 7 and 8 change the restart interval, frame 10 drops it and frame 11 changes the
  // sampling. Q 50 derives 16 and Q 90 derives 3.
  const std::vector<Frame> frames = {
      {1, 255, 2, 0, 4, 4},  {1, 255, 2, 0, 4, 4},  {1, 255, 2, 0, 9, 9},  {1, 255, 2, 0, 4, 4},
      {1, 50, 2, 0, 0, 16},  {1, 50, 4, 0, 0, 16},  {1, 90, 4, 0, 0, 3},   {65, 90, 4, 4, 0, 3},
      {65, 90, 4, 8, 0, 3},  {65, 90, 4, 8, 0, 3},  {1, 90, 4, 0, 0, 3},   {0, 90, 4, 0, 0, 3},
  };
  auto d = common::CreateDecoder();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    JpegPacket p;
    p.type = f.type;
    p.q = f.q;
    p.width = f.width;
    if (f.type >= 64) p.restartHeader = restartHeader(f.restart);
    if (f.q == 255) p.tableHeader = tableHeader(0, Bytes(128, f.tableValue));
    p.data = {0};
    auto image = mustImage(feed(d, p.datagram()));
    ASSERT_TRUE(image) << "frame " << i;
    EXPECT_EQ(segment(*image, 0xDB).at(5), f.expectedLuma) << "frame " << i;
    const Bytes sof = segment(*image, 0xC0);
    // Byte 8 of SOF0 is the width's low byte, in pixels: 8 per packet unit.
    EXPECT_EQ(sof.at(8), f.width * 8) << "frame " << i;
    EXPECT_EQ(sof.at(11), f.type % 64 == 0 ? 0x21 : 0x22) << "frame " << i;
    const Bytes dri = segment(*image, 0xDD);
    // Byte 5 of the DRI is the interval's low byte. Without a DRI, the expected interval is 0.
    EXPECT_EQ(dri.empty() ? 0 : dri.at(5), f.restart) << "frame " << i;
  }
}

TEST(JpegDepacketizer, AFailedFrameDoesNotLeaveStaleHeaders) {
  const Bytes tablesA(128, 4), tablesB(128, 9);
  auto d = common::CreateDecoder();
  JpegPacket p;
  p.q = 200;
  p.data = {0};
  p.tableHeader = tableHeader(0, tablesA);
  ASSERT_TRUE(feed(d, p.datagram()));
  p.tableHeader = tableHeader(0, {});
  ASSERT_TRUE(feed(d, p.datagram()));  // headers of Q 200 with tables A, kept for reuse
  // New tables for Q 200 arrive in a frame that fails (zero height)...
  JpegPacket broken = p;
  broken.height = 0;
  broken.tableHeader = tableHeader(0, tablesB);
  EXPECT_EQ(errcOf(feed(d, broken.datagram())), Errc::malformed);
  // ...and the next frame without tables must use them, not the kept headers.
  auto image = mustImage(feed(d, p.datagram()));
  ASSERT_TRUE(image);
  // 9 is the value of tables B.
  EXPECT_EQ(segment(*image, 0xDB).at(5), 9);
}

// --- ONVIF JPEG header extension -----------------------------------------------

Bytes onvifSof(unsigned width, unsigned height) {
  return {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3,
          0x11, 1};
}

// Pads with FF to a whole number of 4-byte words, the unit of an RTP header extension's length.
Bytes padded(Bytes b) {
  while (b.size() % 4 != 0) b.push_back(0xFF);
  return b;
}

TEST(JpegDepacketizer, OnvifExtensionGivesTheSizeOfLargePictures) {
  auto d = common::CreateDecoder();
  JpegPacket p;
  // A zero width and height in the main header defer to the extension's size. 4096 exceeds the 255
  // * 8 = 2040 the main header can express.
  p.width = 0;
  p.height = 0;
  p.extensionProfile = 0xFFD8;
  p.extensionBody = padded(onvifSof(4096, 2160));
  p.data = {0};
  auto image = mustImage(feed(d, p.datagram()));
  ASSERT_TRUE(image);
  const Bytes sof = segment(*image, 0xC0);
  EXPECT_EQ(sof[5] << 8 | sof[6], 2160);
  EXPECT_EQ(sof[7] << 8 | sof[8], 4096);
}

TEST(JpegDepacketizer, OnvifLargePictureDecodesToItsFullSize) {
  const int width = 4096, height = 2160;
  auto jpeg = camsim::EncodeJpeg(camsim::PatternRgb(width, height, 1), width, height, 50, camsim::Subsampling::k420);
  ASSERT_TRUE(jpeg);
  camsim::RtpStream stream;
  camsim::JpegPacketizer packetizer;  // adds the extension by itself above 2040 pixels
  auto packets = packetizer.packetize(*jpeg, stream, 1234);
  ASSERT_TRUE(packets) << packets.error().text();
  auto d = common::CreateDecoder();
  common::JpegImage image;
  for (const auto& datagram : *packets) {
    auto r = feed(d, datagram);
    // Only a completed frame yields an image, and the last one is kept.
    if (r) image = *r;
  }
  ASSERT_TRUE(image);
  auto decoded = decode(*image);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->width, width);
  EXPECT_EQ(decoded->height, height);
  // Same pixels as the encoder's JPEG, so the extension's full size reached the SOF.
  EXPECT_EQ(decoded->rgb, decode(*jpeg)->rgb);
}

TEST(JpegDepacketizer, OnvifExtensionVariants) {
  Bytes dri = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x09};
  Bytes dqt = {0xFF, 0xDB, 0x00, 0x43, 0x00};  // one 8-bit table for id 0
  dqt.insert(dqt.end(), 64, 5);
  Bytes fillThenSof = {0xFF, 0xFF, 0xFF};
  const Bytes sof640 = onvifSof(640, 360);
  fillThenSof.insert(fillThenSof.end(), sof640.begin(), sof640.end());

  struct Case {
    const char* name;
    std::uint16_t profile;
    Bytes body;
    std::uint8_t type;
    std::uint8_t q;
    unsigned width, height;  // expected; 0 = expect a failure
    Bytes expectedDri;
    std::uint8_t firstLumaValue;
  };
  // Profiles FFD8 and FFFF are read as ONVIF and others are ignored. FF fill bytes before a marker
  // are skipped. A DRI or DQT in the extension overrides the restart header or the derived
  // luminance table, and Q 0 takes its table from there. A segment running past the body, or a SOF
  // too short for its size fields, is malformed. Width 0 in a case marks that failure.
  const std::vector<Case> cases = {
      {"profile 0xFFFF", 0xFFFF, padded(onvifSof(2400, 1080)), 1, 50, 2400, 1080, {}, 16},
      {"fill bytes before the marker", 0xFFD8, padded(fillThenSof), 1, 50, 640, 360, {}, 16},
      {"DRI overrides the restart header", 0xFFD8, padded(dri), 65, 50, 16, 16, {0xFF, 0xDD, 0, 4, 0, 9}, 16},
      {"DQT overrides the luminance table", 0xFFD8, padded(dqt), 1, 50, 16, 16, {}, 5},
      {"Q 0 takes its tables from the extension", 0xFFD8, padded(dqt), 1, 0, 16, 16, {}, 5},
      {"another profile is not ONVIF", 0xABAC, padded(onvifSof(2400, 1080)), 1, 50, 16, 16, {}, 16},
      {"segment longer than the extension", 0xFFD8, {0xFF, 0xC0, 0x00, 0x20}, 1, 50, 0, 0, {}, 0},
      {"SOF too short", 0xFFD8, {0xFF, 0xC0, 0x00, 0x04, 0x08, 0x00, 0xFF, 0xFF}, 1, 50, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    auto d = common::CreateDecoder();
    JpegPacket p;
    p.type = c.type;
    p.q = c.q;
    if (c.type >= 64) p.restartHeader = restartHeader(3);
    p.extensionProfile = c.profile;
    p.extensionBody = c.body;
    p.data = {0};
    auto r = feed(d, p.datagram());
    if (c.width == 0) {
      EXPECT_EQ(errcOf(r), Errc::malformed) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    const Bytes sof = segment(**r, 0xC0);
    EXPECT_EQ(unsigned(sof[7] << 8 | sof[8]), c.width) << c.name;
    EXPECT_EQ(unsigned(sof[5] << 8 | sof[6]), c.height) << c.name;
    // These packets' restart header gives interval 3, which is used when the extension has no DRI.
    const Bytes defaultDri = {0xFF, 0xDD, 0, 4, 0, 3};
    EXPECT_EQ(segment(**r, 0xDD), c.type >= 64 && c.expectedDri.empty() ? defaultDri : c.expectedDri)
        << c.name;
    EXPECT_EQ(segment(**r, 0xDB).at(5), c.firstLumaValue) << c.name;
  }
}

TEST(JpegDepacketizer, OnvifZeroSizeAndQZeroReuseThePreviousFrame) {
  auto d = common::CreateDecoder();
  JpegPacket first;
  first.q = 255;
  first.tableHeader = tableHeader(0, Bytes(128, 6));
  first.width = 0;
  first.height = 0;
  first.extensionProfile = 0xFFD8;
  first.extensionBody = padded(onvifSof(2560, 1440));
  first.data = {0};
  // The first frame sets size 2560x1440 and tables of value 6.
  ASSERT_TRUE(feed(d, first.datagram()));

  JpegPacket next;
  next.q = 0;
  next.width = 0;
  next.height = 0;
  next.extensionProfile = 0xFFD8;
  next.extensionBody = {};  // an empty extension
  next.data = {0};
  // Q 0, a zero size and an empty extension reuse the previous frame's size and tables.
  auto image = mustImage(feed(d, next.datagram()));
  ASSERT_TRUE(image);
  const Bytes sof = segment(*image, 0xC0);
  EXPECT_EQ(sof[7] << 8 | sof[8], 2560);
  EXPECT_EQ(sof[5] << 8 | sof[6], 1440);
  EXPECT_EQ(segment(*image, 0xDB).at(5), 6);

  // Without any earlier frame there is nothing to reuse.
  auto fresh = common::CreateDecoder();
  // Q 0 needs earlier tables. With Q 50 the tables exist, but the size is still zero.
  EXPECT_EQ(errcOf(feed(fresh, next.datagram())), Errc::missingTables);
  next.q = 50;
  EXPECT_EQ(errcOf(feed(fresh, next.datagram())), Errc::malformed);
}

// --- Hostile input ---------------------------------------------------------

TEST(JpegDepacketizer, EveryTruncationOfAFirstPacketFailsCleanly) {
  JpegPacket p;
  p.marker = false;
  p.type = 65;
  p.q = 255;
  p.restartHeader = restartHeader(4);
  p.tableHeader = tableHeader(0, Bytes(128, 3));
  p.data = {1, 2, 3, 4};
  const Bytes full = p.payload();
  // 144 bytes in all. Every prefix shorter than that is malformed; from 144 on, with the marker
  // clear, the first fragment waits for more.
  const std::size_t headers = 8 + 4 + 4 + 128;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // An exact-size copy, so that any read past the end is a sanitizer error.
    const Bytes datagram = p.wrap(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    auto d = common::CreateDecoder();
    auto r = feed(d, datagram);
    EXPECT_EQ(errcOf(r), n < headers ? Errc::malformed : Errc::incomplete) << "length " << n;
  }
}

TEST(JpegDepacketizer, RandomPacketsNeverCrashAndImagesAreFramed) {
  // A fixed seed makes every run see the same 50000 packets.
  std::mt19937 random(20240611);
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  auto d = common::CreateDecoder();
  int images = 0;
  for (int i = 0; i < 50000; ++i) {
    // Mostly plausible headers so that the deeper paths are reached too.
    const std::uint8_t types[] = {0, 1, 64, 65, byte()};
    const std::uint8_t qs[] = {50, 0, 128, 200, 255, byte()};
    JpegPacket p;
    p.marker = random() % 3 == 0;
    // Offset 0 in about a quarter of packets and 0 to 63 otherwise, so frames both start and
    // break.
    p.offset = random() % 4 == 0 ? 0 : random() % 64;
    p.type = types[random() % 5];
    p.q = qs[random() % 6];
    p.width = byte();
    p.height = byte();
    Bytes payload = p.payload();
    const std::size_t extra = random() % 300;
    for (std::size_t k = 0; k < extra; ++k) payload.push_back(byte());
    // Cut to a random length from empty to whole, so headers are often truncated.
    payload.resize(random() % (payload.size() + 1));
    if (random() % 4 == 0) {
      p.extensionProfile = random() % 2 ? 0xFFD8 : 0xFFFF;
      p.extensionBody.resize(4 * (random() % 8));
      // About a third of the extension bytes are FF, to exercise the marker scanning.
      for (auto& b : p.extensionBody) b = random() % 3 == 0 ? 0xFF : byte();
    }
    auto r = feed(d, p.wrap(payload));
    if (r) {
      ++images;
      const Bytes& image = **r;
      // Any image that comes out must begin with SOI and end with EOI.
      ASSERT_GE(image.size(), 4u);
      EXPECT_EQ(image[0], 0xFF);
      EXPECT_EQ(image[1], 0xD8);
      EXPECT_EQ(image[image.size() - 2], 0xFF);
      EXPECT_EQ(image[image.size() - 1], 0xD9);
    }
  }
  EXPECT_GT(images, 0) << "the generator should reach complete frames";
}

}  // namespace
