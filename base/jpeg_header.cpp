#include "base/jpeg_header.hpp"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace base {
namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

}  // namespace

Result<ImageSize> ReadJpegSize(std::span<const std::uint8_t> jpeg) {
  // libjpeg-turbo refuses a null buffer by itself, but say plainly what is wrong.
  if (jpeg.empty()) return fail("empty JPEG image");
  Handle handle(tjInitDecompress());
  if (!handle) return fail(std::string("initialising JPEG decoder: ") + tjGetErrorStr2(nullptr));
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return fail(tjGetErrorStr2(handle.get()));
  }
  // A stream that ends before any frame header (only tables, or cut short) is
  // "read" without an error and without a size.
  if (width < 1 || height < 1) {
    const std::string warning = tjGetErrorStr2(handle.get());
    if (warning.empty() || warning == "No error") return fail("no image in JPEG data");
    return fail("no image in JPEG data: " + warning);
  }
  return ImageSize{width, height};
}

}  // namespace base
