#pragma once

// Test-side reading of the AVI files the writer makes: little-endian fields,
// and a walk that follows the super index and the standard indexes to every
// frame while checking the RIFF structure around them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace avitest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::uint64_t le(const Bytes& b, std::size_t off, int width) {
  if (off + static_cast<std::size_t>(width) > b.size()) {
    ADD_FAILURE() << "field at " << off << " past the end (" << b.size() << ")";
    return 0;
  }
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return v;
}
inline std::uint32_t u16(const Bytes& b, std::size_t off) { return static_cast<std::uint32_t>(le(b, off, 2)); }
inline std::uint32_t u32(const Bytes& b, std::size_t off) { return static_cast<std::uint32_t>(le(b, off, 4)); }
inline std::uint64_t u64(const Bytes& b, std::size_t off) { return le(b, off, 8); }
inline std::string fcc(const Bytes& b, std::size_t off) {
  if (off + 4 > b.size()) return "<end>";
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + 4));
}

struct Segment {
  std::size_t start = 0;  // position of "RIFF"
  std::size_t end = 0;    // one past its last byte
  std::string form;       // "AVI " or "AVIX"
};

struct Walk {
  std::vector<Segment> segments;
  std::vector<Bytes> frames;                // in index order, over all segments
  std::vector<std::size_t> framesPerIndex;  // one per super index entry
};

// Checks the top-level RIFF chain (sizes, forms, "movi" lists ending with
// their segment) and reads every frame through the super index and the
// standard indexes. Use with ASSERT_NO_FATAL_FAILURE.
inline void walk(const Bytes& f, Walk& out) {
  out = {};
  std::size_t pos = 0;
  while (pos < f.size()) {
    ASSERT_EQ(fcc(f, pos), "RIFF") << "at " << pos;
    Segment s{pos, pos + 8 + u32(f, pos + 4), fcc(f, pos + 8)};
    ASSERT_LE(s.end, f.size()) << "segment at " << pos;
    ASSERT_EQ(s.form, out.segments.empty() ? "AVI " : "AVIX");
    // The "movi" list is the segment's last element and ends with it.
    const std::size_t movi = out.segments.empty() ? 67'572 : pos + 12;
    EXPECT_EQ(fcc(f, movi), "LIST");
    EXPECT_EQ(fcc(f, movi + 8), "movi");
    EXPECT_EQ(movi + 8 + u32(f, movi + 4), s.end) << "movi list of segment at " << pos;
    out.segments.push_back(s);
    pos = s.end;
  }
  ASSERT_FALSE(out.segments.empty());

  ASSERT_EQ(fcc(f, 212), "indx");
  const std::uint32_t m = u32(f, 224);
  ASSERT_EQ(u32(f, 216), 24 + 16 * m);
  ASSERT_LE(244 + 16 * std::size_t{m}, 65'780u) << "super index past its area";
  EXPECT_EQ(u16(f, 220), 4u);
  EXPECT_EQ(f[222], 0);
  EXPECT_EQ(f[223], 0);
  EXPECT_EQ(fcc(f, 228), "00dc");
  for (std::uint32_t k = 0; k < m; ++k) {
    const std::size_t e = 244 + 16 * std::size_t{k};
    const std::uint64_t ix = u64(f, e);
    const std::uint32_t dwSize = u32(f, e + 8);
    const std::uint32_t duration = u32(f, e + 12);
    ASSERT_EQ(fcc(f, ix), "ix00") << "super index entry " << k;
    ASSERT_EQ(u32(f, ix + 4) + 8, dwSize);
    // Index k belongs to segment k and ends it.
    ASSERT_LT(k, out.segments.size());
    EXPECT_EQ(ix + dwSize, out.segments[k].end);
    EXPECT_EQ(u16(f, ix + 8), 2u);
    EXPECT_EQ(f[ix + 10], 0);
    EXPECT_EQ(f[ix + 11], 1);
    const std::uint32_t n = u32(f, ix + 12);
    ASSERT_EQ(n, duration);
    ASSERT_EQ(dwSize, 32 + 8 * n);
    EXPECT_EQ(fcc(f, ix + 16), "00dc");
    const std::uint64_t base = u64(f, ix + 20);
    EXPECT_EQ(base, out.segments[k].start + 24);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t offset = base + u32(f, ix + 32 + 8 * i);
      const std::uint32_t size = u32(f, ix + 36 + 8 * i);
      ASSERT_EQ(size & 0x8000'0000u, 0u) << "not a key frame";
      ASSERT_EQ(fcc(f, offset - 8), "00dc") << "frame " << i << " of index " << k;
      ASSERT_EQ(u32(f, offset - 4), size);
      ASSERT_LE(offset + size, f.size());
      if (size & 1) {
        EXPECT_EQ(f[offset + size], 0) << "pad byte";
      }
      out.frames.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(offset),
                              f.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    out.framesPerIndex.push_back(n);
  }
  for (std::size_t pos3 = 244 + 16 * std::size_t{m}; pos3 < 65'780; ++pos3) {
    ASSERT_EQ(f[pos3], 0) << "reserved super index area at " << pos3;
  }
  // All three frame counts give the total.
  EXPECT_EQ(u32(f, 48), out.frames.size());
  EXPECT_EQ(u32(f, 140), out.frames.size());
  EXPECT_EQ(u32(f, 65'800), out.frames.size());
}

}  // namespace avitest
