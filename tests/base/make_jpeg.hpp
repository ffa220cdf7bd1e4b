#pragma once

// Small real JPEG images for tests, made with libjpeg-turbo.

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testjpeg {

// A width x height RGB gradient, shifted by seed so that images differ.
inline std::vector<std::uint8_t> makeJpeg(int width, int height, int seed = 0, int quality = 90) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<unsigned char>(i * 3 + static_cast<std::size_t>(seed) * 29);
  tjhandle h = tjInitCompress();
  if (h == nullptr) std::abort();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0) != 0) std::abort();
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

}  // namespace testjpeg
