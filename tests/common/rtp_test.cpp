/*
 * Checks ParseRtp against hand-built packets. It covers the fields of the fixed twelve-byte
 * header, skipping of CSRC lists and a header extension, removal of trailing padding, acceptance
 * of a header with no payload, and refusal of buffers whose declared parts do not fit. Each test
 * builds a byte vector, passes it through the local parse wrapper and inspects either the returned
 * packet or its failure.
 */
#include "backend/common/rtp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

base::Result<common::RtpPacket> parse(const Bytes& b) { return common::ParseRtp(b); }

TEST(Rtp, ParsesTheFixedHeader) {
  Bytes b = {
      0x80,                    // V=2, no padding, no extension, no CSRC
      0x80 | 26,               // marker, payload type 26
      0xFF, 0xFE,              // sequence number 65534
      0x01, 0x02, 0x03, 0x04,  // timestamp
      0x00, 0x50, 0x52, 0x58,  // SSRC 0x505258
      0xAA, 0xBB,              // payload
  };
  auto p = parse(b);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payloadType, 26);
  EXPECT_EQ(p->sequenceNumber, 65534);
  EXPECT_EQ(p->timestamp, 0x01020304u);
  EXPECT_EQ(p->ssrc, 0x505258u);
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), (Bytes{0xAA, 0xBB}));
  // data spans the whole input, padding included, while payload is only the part left between the
  // headers and the padding.
  EXPECT_EQ(p->data.size(), b.size());
}

TEST(Rtp, SkipsCsrcsAndExtensionAndDropsPadding) {
  Bytes b = {
      0xB2, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7,  // V=2, P, X, CC=2
      1, 1, 1, 1, 2, 2, 2, 2,                  // two CSRCs
      0xFF, 0xD8, 0x00, 0x01,                  // extension profile 0xFFD8, one word
      9, 9, 9, 9,                              // extension body
      0x65, 0x66, 0x67,                        // payload
      0, 0, 3,                                 // three padding octets
  };
  auto p = parse(b);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->csrcCount, 2);
  EXPECT_EQ(p->extensionProfile, 0xFFD8);
  EXPECT_EQ(Bytes(p->extensionBody.begin(), p->extensionBody.end()), (Bytes{9, 9, 9, 9}));
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), (Bytes{0x65, 0x66, 0x67}));
}

TEST(Rtp, EmptyPayloadIsAPacket) {
  // Exactly twelve bytes, the fixed header alone, still parses.
  Bytes b = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  auto p = parse(b);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->payload.empty());
}

TEST(Rtp, RefusesWhatDoesNotFit) {
  const Bytes header = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  // Copies the valid header, replaces its first byte with the given version and flag bits, and
  // appends the tail.
  auto with = [&](std::uint8_t first, Bytes tail) {
    Bytes b = header;
    b[0] = first;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // 0x8F asks for 15 CSRCs (60 bytes) with 4 present. The extension length 2 asks for 8 body bytes
  // with 4 present. The payload 1, 2, 4 ends in a padding count of 4 that exceeds its 3 bytes.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"three bytes", {0x80, 96, 0}},
      {"eleven bytes", Bytes(header.begin(), header.end() - 1)},
      {"version 1", with(0x40, {})},
      {"version 0", with(0x00, {1, 2, 3})},
      {"CSRC count past the end", with(0x8F, {1, 2, 3, 4})},
      {"extension header cut", with(0x90, {0xBE, 0xDE})},
      {"extension length past the end", with(0x90, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4})},
      {"padding without payload", with(0xA0, {})},
      {"padding count zero", with(0xA0, {1, 2, 0})},
      {"padding longer than payload", with(0xA0, {1, 2, 4})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(parse(bytes)) << name;
}

}  // namespace
