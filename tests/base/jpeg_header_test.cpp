/*
 * Tests ReadJpegSize, which reads width and height from a JPEG's headers and otherwise returns an
 * error whose text is never empty. Images come from testjpeg::makeJpeg. One test cuts an image
 * right after its start-of-scan segment to show that no scan data is needed.
 */
#include "base/jpeg_header.hpp"

#include <gtest/gtest.h>

#include "base/make_jpeg.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(JpegHeader, ReadsWidthAndHeight) {
  // 1x1 and 641x479 are not whole multiples of the 16-pixel blocks of 4:2:0 sampling, so the size
  // must come from the frame header.
  for (auto [w, h] : {std::pair{16, 8}, std::pair{1, 1}, std::pair{641, 479}}) {
    const Bytes jpeg = testjpeg::makeJpeg(w, h);
    auto size = base::ReadJpegSize(jpeg);
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(size->width, w);
    EXPECT_EQ(size->height, h);
  }
}

TEST(JpegHeader, OnlyTheHeaderIsNeeded) {
  // Cut right after the start of scan: still enough for the frame size.
  const Bytes jpeg = testjpeg::makeJpeg(32, 24);
  std::size_t sos = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  ASSERT_GT(sos, 0u);
  // The two bytes after FF DA give the segment length, which counts itself, so the header ends at
  // the marker + 2 + that length.
  const std::size_t headerEnd = sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3]);
  auto size = base::ReadJpegSize(std::span(jpeg).first(headerEnd));
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(size->width, 32);
  EXPECT_EQ(size->height, 24);
}

TEST(JpegHeader, DamagedInputGivesTheDecodersText) {
  const Bytes jpeg = testjpeg::makeJpeg(16, 16);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"only the start marker", {0xFF, 0xD8}},
      {"no marker at all", {'h', 'e', 'l', 'l', 'o'}},
      {"cut inside the headers", Bytes(jpeg.begin(), jpeg.begin() + 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = base::ReadJpegSize(c.data);
    ASSERT_FALSE(size);
    EXPECT_FALSE(size.error().text().empty());
  }
  // Ends before any frame header: libjpeg-turbo itself reports success.
  auto cut = base::ReadJpegSize(Bytes{0xFF, 0xD8});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "no image in JPEG data: Premature end of JPEG file");
  // Empty input is refused with its own text, not the decoder's.
  auto empty = base::ReadJpegSize({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty JPEG image");
}

}  // namespace
