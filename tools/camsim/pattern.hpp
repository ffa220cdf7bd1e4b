#pragma once

// Test pictures for the camera simulator: a moving pattern and a JPEG
// encoder with the choices RFC 2435 can carry.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace camsim {

enum class Subsampling { k420, k422 };

// An RGB picture (3 bytes a pixel, rows top-down) of colour bars and a box
// that move with the frame number, so consecutive frames differ.
std::vector<std::uint8_t> PatternRgb(int width, int height, int frame);

// Baseline JPEG with the standard Huffman tables and the IJG tables for
// `quality` (1-100). A restart interval (in MCUs) other than 0 adds a DRI
// segment and restart markers.
base::Result<std::vector<std::uint8_t>> EncodeJpeg(std::span<const std::uint8_t> rgb, int width, int height,
                                                   int quality, Subsampling subsampling, int restartInterval = 0);

}  // namespace camsim
