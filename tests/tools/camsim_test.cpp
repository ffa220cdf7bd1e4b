/*
 * Unit tests for the camera simulator's packetizers and its destination check. JPEG cases encode a
 * test pattern with EncodeJpeg and cut it with JpegPacketizer. They then either inspect the RFC
 * 2435 main, restart and quantization-table headers byte by byte, or reassemble the packets with
 * the back end's depacketizer and compare decoded pixels. Stereo and H.264 cases check the payload
 * layout, sequence numbers and marker bits, and also test Annex B splitting and access-unit
 * grouping. Packets are read back through common::ParseRtp via parsed, so the receiver's parser is
 * exercised too.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <turbojpeg.h>

#include <memory>
#include <numeric>

#include "backend/common/jpeg_depacketizer.hpp"
#include "backend/common/rtp.hpp"
#include "tests/common/jpeg_test_support.hpp"
#include "tools/camsim/destination.hpp"
#include "tools/camsim/packetizer.hpp"
#include "tools/camsim/pattern.hpp"

namespace {

using namespace camsim;
using jpegtest::Bytes;

// On an encoding failure this records a non-fatal failure and returns an empty buffer, so the
// caller's later assertions fail instead of dereferencing an error.
Bytes encode(int width, int height, int quality, Subsampling s = Subsampling::k420, int restart = 0, int frame = 0) {
  auto jpeg = EncodeJpeg(PatternRgb(width, height, frame), width, height, quality, s, restart);
  EXPECT_TRUE(jpeg) << jpeg.error().text();
  return jpeg ? *jpeg : Bytes{};
}

// A failed parse is recorded and yields a default RtpPacket, so a loop over packets keeps running
// and reports every bad packet.
common::RtpPacket parsed(const Datagram& d) {
  auto p = common::ParseRtp(d);
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : common::RtpPacket{};
}

// --- RTP ------------------------------------------------------------------------

TEST(CamsimRtp, PacketsCarryTheStreamsFieldsAndAdvanceTheSequence) {
  // Starting the stream at sequence 65535 tests wraparound: the first packet carries 65535 and the
  // next must carry 0.
  RtpStream stream{96, 0xA1B2C3D4, 65535};
  const Bytes payload = {1, 2, 3};
  const Bytes extension = {0xFF, 0xC0, 0xFF, 0xFF};
  // The four-byte extension body is one 32-bit word, so the extension length field reads 0x0001
  // and the X bit turns the first byte from 0x80 into 0x90.
  const Datagram first = MakeRtpPacket(stream, 0x01020304, true, payload, 0xFFD8, extension);
  const Datagram second = MakeRtpPacket(stream, 7, false, payload);
  EXPECT_EQ(first, (Bytes{
                       0x90, 0x80 | 96,          // V=2, X; marker, PT 96
                       0xFF, 0xFF,               // sequence 65535
                       0x01, 0x02, 0x03, 0x04,   // timestamp
                       0xA1, 0xB2, 0xC3, 0xD4,   // SSRC
                       0xFF, 0xD8, 0x00, 0x01,   // extension profile, one word
                       0xFF, 0xC0, 0xFF, 0xFF,   // extension body
                       1, 2, 3,                  // payload
                   }));
  const auto p = parsed(second);
  EXPECT_EQ(p.sequenceNumber, 0) << "wraps at 65536";
  EXPECT_FALSE(p.marker);
  EXPECT_FALSE(p.extension);
}

// --- Motion JPEG ------------------------------------------------------------------

TEST(CamsimJpeg, FragmentsFollowRfc2435) {
  const Bytes jpeg = encode(160, 120, 80);
  auto parts = ParseJpeg(jpeg);
  ASSERT_TRUE(parts) << parts.error().text();
  RtpStream stream{26, 0xABCDEF01, 65534};
  // Q 255 lies in the range where quantization tables travel in the payload, as the first packet's
  // checks below expect. maxPayload 300 forces several fragments.
  JpegPacketizer packetizer(JpegOptions{.q = 255, .tablesOnce = false, .maxPayload = 300, .onvif = false});
  auto packets = packetizer.packetize(jpeg, stream, 5555);
  ASSERT_TRUE(packets) << packets.error().text();
  // At least three packets guarantees a middle fragment that is neither first nor last, and
  // carries the sequence numbers past 65535.
  ASSERT_GE(packets->size(), 3u);

  Bytes data;
  // The stream starts at 65534, so the packets are numbered 65534, 65535, 0 and onward, and the
  // uint16_t counter wraps the same way.
  std::uint16_t seq = 65534;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const auto p = parsed((*packets)[i]);
    const auto& pl = p.payload;
    EXPECT_EQ(p.payloadType, 26);
    EXPECT_EQ(p.ssrc, 0xABCDEF01u);
    EXPECT_EQ(p.timestamp, 5555u);
    EXPECT_EQ(p.sequenceNumber, seq++);
    EXPECT_EQ(p.marker, i + 1 == packets->size());
    EXPECT_LE(pl.size(), 300u);
    ASSERT_GE(pl.size(), 8u);
    EXPECT_EQ(pl[0], 0);                                    // type-specific
    // The 24-bit fragment offset counts scan bytes only, so it equals the data collected so far
    // and never includes the table header.
    EXPECT_EQ(std::size_t(pl[1] << 16 | pl[2] << 8 | pl[3]), data.size()) << "offset of packet " << i;
    EXPECT_EQ(pl[4], 1);                                    // type 1: 4:2:0
    EXPECT_EQ(pl[5], 255);                                  // Q
    EXPECT_EQ(pl[6], 20);                                   // 160 / 8
    EXPECT_EQ(pl[7], 15);                                   // 120 / 8
    std::size_t pos = 8;
    if (i == 0) {
      // Only the first fragment carries the 4-byte table header and 128 table bytes, tables[0]
      // then tables[1] as ParseJpeg returned them. Scan data therefore starts at 8 + 4 + 128 =
      // 140.
      ASSERT_GE(pl.size(), 12u + 128);
      EXPECT_EQ(pl[8], 0);                                  // MBZ
      EXPECT_EQ(pl[9], 0);                                  // 8-bit tables
      EXPECT_EQ(pl[10] << 8 | pl[11], 128);                 // two tables
      Bytes tables(pl.begin() + 12, pl.begin() + 140);
      Bytes expected = parts->tables[0];
      expected.insert(expected.end(), parts->tables[1].begin(), parts->tables[1].end());
      EXPECT_EQ(tables, expected);
      pos = 140;
    }
    data.insert(data.end(), pl.begin() + static_cast<std::ptrdiff_t>(pos), pl.end());
  }
  // Concatenating the payloads without their headers must reproduce the parsed scan exactly, which
  // shows no byte is lost or duplicated at fragment boundaries.
  EXPECT_EQ(data, Bytes(parts->scan.begin(), parts->scan.end()));
  EXPECT_EQ(Bytes(data.end() - 2, data.end()), (Bytes{0xFF, 0xD9})) << "the scan is sent with its EOI";
}

TEST(CamsimJpeg, HeaderFieldsFollowThePicture) {
  struct Case {
    const char* name;
    Bytes jpeg;
    JpegOptions options;
    std::uint8_t type;
    std::uint8_t q;
    std::optional<Bytes> restartHeader;
    std::optional<unsigned> tableLength;
  };
  // Type 65 is the 4:2:0 type 1 plus 64, the flag for restart markers. Its restart header holds
  // interval 2, then 0xFFFF. With q 75 no table length is checked, because that Q value leaves the
  // tables to the receiver.
  const std::vector<Case> cases = {
      {"4:2:2", encode(32, 16, 80, Subsampling::k422), {}, 0, 255, {}, 128},
      {"restart interval", encode(32, 16, 80, Subsampling::k420, 2), {}, 65, 255, Bytes{0, 2, 0xFF, 0xFF}, 128},
      {"Q from quality", encode(32, 16, 75), {.q = 75}, 1, 75, {}, {}},
      {"Q 200", encode(32, 16, 80), {.q = 200}, 1, 200, {}, 128},
  };
  for (const Case& c : cases) {
    RtpStream stream;
    JpegPacketizer packetizer(c.options);
    auto packets = packetizer.packetize(c.jpeg, stream, 0);
    ASSERT_TRUE(packets) << c.name << ": " << packets.error().text();
    const auto p = parsed(packets->front());
    EXPECT_EQ(p.payload[4], c.type) << c.name;
    EXPECT_EQ(p.payload[5], c.q) << c.name;
    // A restart header, when present, comes before the table header, so the table length field
    // sits at bytes 10–11 or at bytes 14–15.
    std::size_t pos = 8;
    if (c.restartHeader) {
      EXPECT_EQ(Bytes(p.payload.begin() + 8, p.payload.begin() + 12), *c.restartHeader) << c.name;
      pos = 12;
    }
    if (c.tableLength) {
      EXPECT_EQ(unsigned(p.payload[pos + 2] << 8 | p.payload[pos + 3]), *c.tableLength) << c.name;
    }
  }
}

TEST(CamsimJpeg, TablesOnceSendsThemWithTheFirstFrameOnly) {
  const Bytes jpeg = encode(32, 16, 80);
  RtpStream stream;
  JpegPacketizer packetizer({.q = 200, .tablesOnce = true});
  // One packetizer is used for three frames. Only the first call sends 128 table bytes; later
  // calls still send a table header, but with length 0.
  for (unsigned expected : {128u, 0u, 0u}) {
    auto packets = packetizer.packetize(jpeg, stream, 0);
    ASSERT_TRUE(packets);
    const auto p = parsed(packets->front());
    EXPECT_EQ(unsigned(p.payload[10] << 8 | p.payload[11]), expected);
  }
}

TEST(CamsimJpeg, LargePicturesCarryTheOnvifExtension) {
  // A width of 2048 exceeds the header's one-byte width in 8-pixel units (at most 255 × 8 = 2040).
  // The header width is therefore 0 and the extension must carry the size.
  const Bytes jpeg = encode(2048, 16, 50);
  RtpStream stream;
  JpegPacketizer packetizer;
  auto packets = packetizer.packetize(jpeg, stream, 0);
  ASSERT_TRUE(packets);
  const auto first = parsed(packets->front());
  EXPECT_EQ(first.payload[6], 0) << "width does not fit the RFC 2435 header";
  ASSERT_TRUE(first.extension);
  EXPECT_EQ(first.extensionProfile, 0xFFD8);
  const Bytes body(first.extensionBody.begin(), first.extensionBody.end());
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 9), (Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x08, 0x00}));
  EXPECT_FALSE(parsed(packets->back()).extension) << "only the frame's first packet";
}

TEST(CamsimJpeg, RoundTripsThroughTheDepacketizer) {
  struct Case {
    const char* name;
    Bytes jpeg;
    JpegOptions options;
  };
  // Each case rebuilds a complete JPEG from the packets and decodes it. Empty options exercise the
  // packetizer's default table handling and payload size.
  const std::vector<Case> cases = {
      {"4:2:0, tables in-band", encode(320, 240, 85), {}},
      {"4:2:2", encode(320, 240, 85, Subsampling::k422), {}},
      {"restart markers", encode(320, 240, 85, Subsampling::k420, 4), {}},
      {"restart markers 4:2:2", encode(320, 240, 60, Subsampling::k422, 1), {}},
      {"Q derived by the receiver", encode(320, 240, 75), {.q = 75}},
      {"ONVIF extension", encode(320, 240, 85), {.onvif = true}},
      {"small payloads", encode(320, 240, 85), {.maxPayload = 150}},
      {"odd picture size", encode(333, 211, 85), {}},
  };
  for (const Case& c : cases) {
    RtpStream stream;
    JpegPacketizer packetizer(c.options);
    auto packets = packetizer.packetize(c.jpeg, stream, 90);
    ASSERT_TRUE(packets) << c.name << ": " << packets.error().text();
    auto d = common::CreateDecoder();
    common::JpegImage image;
    for (const auto& datagram : *packets) {
      // A result arrives only when a frame completes, so the image kept is the last one the
      // depacketizer returned.
      auto r = jpegtest::feed(d, datagram);
      if (r) image = *r;
    }
    ASSERT_TRUE(image) << c.name;
    auto rebuilt = jpegtest::decode(*image);
    auto original = jpegtest::decode(c.jpeg);
    ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error().text();
    ASSERT_TRUE(original);
    // A size that is not a multiple of 8 reaches the receiver rounded up, unless the extension carries it.
    const int width = c.options.onvif ? original->width : (original->width + 7) / 8 * 8;
    const int height = c.options.onvif ? original->height : (original->height + 7) / 8 * 8;
    EXPECT_EQ(rebuilt->width, width) << c.name;
    EXPECT_EQ(rebuilt->height, height) << c.name;
    if (width == original->width && height == original->height) {
      EXPECT_EQ(rebuilt->rgb, original->rgb) << c.name;
    }
  }
}

TEST(CamsimJpeg, TablesSentOnceSurviveANewDepacketizer) {
  RtpStream stream;
  JpegPacketizer packetizer({.q = 150, .tablesOnce = true});
  // The shared cache outlives each decoder. Since tablesOnce sends tables with frame 0 only,
  // frames 1 and 2 decode only if a fresh decoder finds those tables in the cache.
  auto cache = std::make_shared<common::JpegTableCache>();
  for (int frame = 0; frame < 3; ++frame) {
    const Bytes jpeg = encode(64, 64, 80, Subsampling::k420, 0, frame);
    auto packets = packetizer.packetize(jpeg, stream, static_cast<std::uint32_t>(frame * 3000));
    ASSERT_TRUE(packets);
    auto d = common::CreateDecoder(cache);  // as after a packet loss
    common::JpegImage image;
    for (const auto& datagram : *packets) {
      auto r = jpegtest::feed(d, datagram);
      if (r) image = *r;
    }
    ASSERT_TRUE(image) << "frame " << frame;
    EXPECT_EQ(jpegtest::decode(*image)->rgb, jpegtest::decode(jpeg)->rgb) << "frame " << frame;
  }
}

TEST(CamsimJpeg, RefusesWhatRfc2435CannotCarry) {
  // Encodes directly with TurboJPEG to make progressive, greyscale and 4:4:4 files that the
  // Subsampling values used elsewhere here do not cover. The unique_ptr destroys the handle on
  // return.
  auto tjEncode = [](int subsamp, int flags) {
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
    const auto rgb = PatternRgb(32, 32, 0);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj.get(), rgb.data(), 32, 0, 32, TJPF_RGB, &out, &size, subsamp, 80, flags), 0);
    Bytes jpeg(out, out + size);
    tjFree(out);
    return jpeg;
  };
  Bytes otherHuffman = encode(32, 32, 80);
  const Bytes dht = {0xFF, 0xC4};
  auto at = std::search(otherHuffman.begin(), otherHuffman.end(), dht.begin(), dht.end());
  ASSERT_NE(at, otherHuffman.end());
  // From the DHT marker, the layout is 2 marker bytes, 2 length bytes, 1 class/id byte and 16
  // count bytes, so offset 21 is the first symbol value. Flipping its low bit makes the file's
  // Huffman tables differ.
  at[5 + 16] ^= 0x01;  // the first symbol of the first table
  const Bytes good = encode(32, 32, 80);

  struct Case {
    const char* name;
    Bytes jpeg;
  };
  const std::vector<Case> cases = {
      {"not a JPEG", {'G', 'I', 'F', '8', '9', 'a'}},
      {"cut in its headers", Bytes(good.begin(), good.begin() + 100)},
      {"progressive", tjEncode(TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"greyscale", tjEncode(TJSAMP_GRAY, 0)},
      {"4:4:4", tjEncode(TJSAMP_444, 0)},
      {"other Huffman tables", otherHuffman},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseJpeg(c.jpeg)) << c.name;
  }
  // The unaltered file must parse, so each refusal above comes from its own case's defect rather
  // than from the encoder's output in general.
  EXPECT_TRUE(ParseJpeg(good));
}

// --- Stereo -----------------------------------------------------------------------

TEST(CamsimStereo, FrameLayoutAndPackets) {
  // The iota sequences wrap modulo 256 and start at different values, so a byte misplaced between
  // the two images shows up in the comparison.
  Bytes left(4000), right(3000);
  std::iota(left.begin(), left.end(), std::uint8_t{1});
  std::iota(right.begin(), right.end(), std::uint8_t{7});
  RtpStream stream{kStereoPayloadType, kStereoSsrc, 10};
  const auto packets = PacketizeStereo(left, right, stream, 4242);
  // Five full payloads hold 7000 of the 7016 bytes, so a sixth packet carries the last 16.
  ASSERT_EQ(packets.size(), 6u);  // 16 + 7000 bytes in payloads of 1400

  Bytes frame;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto p = parsed(packets[i]);
    // These literals pin kStereoSsrc and kStereoPayloadType to fixed wire values.
    EXPECT_EQ(p.ssrc, 0x505258u);
    EXPECT_EQ(p.payloadType, 96);
    EXPECT_EQ(p.timestamp, 4242u);
    EXPECT_EQ(p.sequenceNumber, 10 + i);
    EXPECT_EQ(p.marker, i + 1 == packets.size());
    EXPECT_LE(p.payload.size(), 1400u);
    frame.insert(frame.end(), p.payload.begin(), p.payload.end());
  }
  // The reassembled frame is a 16-byte header with two 8-byte little-endian sizes, then the left
  // image at bytes 16–4015, then the right image.
  ASSERT_EQ(frame.size(), 16u + 7000);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 16),
            (Bytes{0xA0, 0x0F, 0, 0, 0, 0, 0, 0,     // 4000, little-endian
                   0xB8, 0x0B, 0, 0, 0, 0, 0, 0}));  // 3000
  EXPECT_EQ(Bytes(frame.begin() + 16, frame.begin() + 4016), left);
  EXPECT_EQ(Bytes(frame.begin() + 4016, frame.end()), right);
}

TEST(CamsimStereo, EmptyImagesMakeOneSixteenBytePacket) {
  RtpStream stream{kStereoPayloadType, kStereoSsrc, 0};
  // With both images empty, only the all-zero size header remains. It still goes out as one packet
  // with the marker set, so the receiver sees the frame end.
  const auto packets = PacketizeStereo({}, {}, stream, 0);
  ASSERT_EQ(packets.size(), 1u);
  const auto p = parsed(packets[0]);
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), Bytes(16, 0));
}

// --- H.264 --------------------------------------------------------------------------

TEST(CamsimH264, SplitsAnnexB) {
  const Bytes stream = {
      0xAB,                                // garbage before the first start code
      0x00, 0x00, 0x00, 0x01, 0x67, 0xAA,  // 4-byte start code, SPS
      0x00, 0x00, 0x01, 0x68, 0xBB,        // 3-byte start code, PPS
      0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0xCC, 0x00, 0x00,  // IDR slice, trailing zeros
  };
  // Splitting drops the byte before the first start code, accepts both start-code lengths, and
  // strips the trailing zeros from the last unit.
  const auto units = SplitAnnexB(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 0xAA}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 0xBB}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0x88, 0xCC}));
}

TEST(CamsimH264, GroupsAccessUnits) {
  const std::vector<Bytes> nals = {
      {0x09, 0xF0},  // AUD
      {0x67, 0x42},  // SPS
      {0x68, 0xCE},  // PPS
      {0x65, 0x88},  // IDR slice, first_mb_in_slice 0
      {0x65, 0x40},  // IDR slice, later slice of the same picture
      {0x41, 0x9A},  // P slice, first_mb_in_slice 0: a new picture
      {0x06, 0x05},  // SEI after a slice: a new access unit
      {0x41, 0x9B},
  };
  std::vector<NalUnit> units(nals.begin(), nals.end());
  const auto aus = GroupAccessUnits(units);
  // The result is three units of 5, 1 and 2 NAL units: the two IDR slices stay together, the lone
  // P slice ends when the SEI arrives, and the SEI heads the last unit.
  ASSERT_EQ(aus.size(), 3u);
  EXPECT_EQ(aus[0].size(), 5u);
  EXPECT_EQ(aus[1].size(), 1u);
  EXPECT_EQ(aus[2].size(), 2u);
  EXPECT_EQ(aus[2][0][0], 0x06);
}

TEST(CamsimH264, SmallNalUnitsGoSingleAndLargeOnesAsFuA) {
  Bytes small = {0x67, 1, 2, 3};
  Bytes large(3000);
  std::iota(large.begin(), large.end(), std::uint8_t{0});
  large[0] = 0x65;  // NRI 3, IDR
  const AccessUnit au = {small, large};
  RtpStream stream{96, 1, 0};
  const auto packets = PacketizeH264(au, stream, 77);
  // Each FU-A piece drops the original 1-byte NAL header and adds a 2-byte FU indicator and
  // header. That leaves 1400 − 2 = 1398 bytes per piece, and 2999 bytes split as 1398 + 1398 +
  // 203.
  ASSERT_EQ(packets.size(), 4u);  // one single, three FU-A (2999 bytes in pieces of 1398)

  const auto single = parsed(packets[0]);
  EXPECT_EQ(Bytes(single.payload.begin(), single.payload.end()), small);
  // The single-NAL packet has no marker because it is not the last packet of the access unit.
  EXPECT_FALSE(single.marker);

  Bytes rebuilt;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const auto p = parsed(packets[i]);
    EXPECT_EQ(p.timestamp, 77u);
    EXPECT_LE(p.payload.size(), 1400u);
    EXPECT_EQ(p.payload[0], 0x60 | 28) << "FU indicator: F and NRI of the NAL unit, type 28";
    EXPECT_EQ(p.payload[1] & 0x1F, 5);
    EXPECT_EQ((p.payload[1] & 0x80) != 0, i == 1) << "start bit";
    EXPECT_EQ((p.payload[1] & 0x40) != 0, i + 1 == packets.size()) << "end bit";
    EXPECT_EQ(p.marker, i + 1 == packets.size());
    // The NAL header is rebuilt once, from the first fragment: F and NRI come from the indicator
    // and the type from the FU header, giving back 0x65.
    if (i == 1) rebuilt.push_back(static_cast<std::uint8_t>((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)));
    rebuilt.insert(rebuilt.end(), p.payload.begin() + 2, p.payload.end());
  }
  EXPECT_EQ(rebuilt, large);
}

// --- Destination ------------------------------------------------------------------

TEST(CamsimDestination, OnlyLoopback) {
  struct Case {
    const char* dest;
    bool accepted;
  };
  for (const Case c : {Case{"127.0.0.1:5004", true}, Case{"127.9.8.7:1", true}, Case{"[::1]:5004", true},
                       Case{"10.0.0.1:5004", false}, Case{"192.168.1.20:5004", false}, Case{"0.0.0.0:5004", false},
                       Case{"[::2]:5004", false}, Case{"[::ffff:10.0.0.1]:5004", false}, Case{"localhost:5004", false},
                       Case{"127.0.0.1", false}, Case{"127.0.0.1:0", false}, Case{"127.0.0.1:70000", false},
                       Case{"127.0.0.1:50x", false}}) {
    auto r = LoopbackDestination(c.dest);
    EXPECT_EQ(r.has_value(), c.accepted) << c.dest;
    if (r && std::string(c.dest) == "127.0.0.1:5004") {
      // The result is read as a sockaddr_in, so an accepted IPv4 destination must be stored with
      // that layout at its start.
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&*r);
      EXPECT_EQ(v4->sin_family, AF_INET);
      EXPECT_EQ(ntohs(v4->sin_port), 5004);
    }
  }
}

}  // namespace
