#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace base {

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Reads a JPEG image only as far as its frame header and returns its width
// and height. Outside input: a damaged or truncated image gives an error
// carrying libjpeg-turbo's own text, and nothing is read past the span's end.
Result<ImageSize> ReadJpegSize(std::span<const std::uint8_t> jpeg);

}  // namespace base
