/*
 * Makes RGB test pictures and encodes them as baseline JPEG. PatternRgb fills a buffer row by row
 * with scrolling colour bars, a downward darkening ramp and a moving box. EncodeJpeg checks the
 * buffer size, then takes one of two paths. With a restart interval it goes through
 * compressWithRestarts, which uses the libjpeg API and returns errors by longjmp through
 * ErrorManager. Otherwise it uses TurboJPEG. Both paths copy the library's output into a vector
 * and free the library buffer through a unique_ptr.
 */
#include "tools/camsim/pattern.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace camsim {
namespace {

// `pub` must stay the first member, so the jpeg_error_mgr pointer libjpeg holds can be cast back
// to the whole ErrorManager in onError.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's exiting handler: it formats the message into the buffer and jumps back to the
// setjmp, never returning into libjpeg.
[[noreturn]] void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// TurboJPEG 2.1 cannot set a restart interval, so this path uses the libjpeg
// API. Nothing with a destructor lives between setjmp and longjmp.
bool compressWithRestarts(const std::uint8_t* rgb, int width, int height, int quality, bool h2v1, int restartInterval,
                          unsigned char** out, unsigned long* outSize, char* message) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  // setjmp returns nonzero only after onError has jumped here. The caller's `message` must hold
  // JMSG_LENGTH_MAX bytes.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::memcpy(message, err.message, sizeof err.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // `*out` may be allocated even if encoding later fails, so the caller frees it on both outcomes.
  jpeg_mem_dest(&cinfo, out, outSize);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Set after jpeg_set_defaults, which would otherwise reset them. Luminance is 2x1 for 4:2:2 and
  // 2x2 for 4:2:0, while chrominance keeps its default 1x1.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = h2v1 ? 1 : 2;
  cinfo.restart_interval = static_cast<unsigned int>(restartInterval);
  jpeg_start_compress(&cinfo, TRUE);
  // Rows are fed one at a time; for example, row 2 of a 640-wide picture starts at byte 2*3*640 =
  // 3840.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * 3 *
                                                  static_cast<std::size_t>(width));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::vector<std::uint8_t> PatternRgb(int width, int height, int frame) {
  static constexpr std::uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                               {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // At least 1, so widths under 8 do not divide by zero.
  const int barWidth = std::max(1, width / 8);
  const int box = std::max(8, std::min(width, height) / 6);
  // The box moves 7 pixels right and 5 down per frame and wraps. At 640x480 the box is 80, so
  // frame 100 gives boxX 700%560 = 140 and boxY 500%400 = 100.
  const int boxX = (frame * 7) % std::max(1, width - box);
  const int boxY = (frame * 5) % std::max(1, height - box);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The bars scroll 4 pixels left per frame.
      const auto* bar = kBars[((x + frame * 4) / barWidth) % 8];
      const bool inBox = x >= boxX && x < boxX + box && y >= boxY && y < boxY + box;
      // A vertical ramp on top of the bars gives the encoder some detail to code.
      const int shade = y * 64 / std::max(1, height);
      for (int c = 0; c < 3; ++c) {
        // Box pixels are grey at frame*3 mod 256. Bar pixels are darkened by the ramp, clamped at
        // 0.
        rgb[i++] = inBox ? static_cast<std::uint8_t>((frame * 3) & 0xFF) : static_cast<std::uint8_t>(std::max(0, bar[c] - shade));
      }
    }
  }
  return rgb;
}

base::Result<std::vector<std::uint8_t>> EncodeJpeg(std::span<const std::uint8_t> rgb, int width, int height,
                                                   int quality, Subsampling subsampling, int restartInterval) {
  // Checked before any library reads the buffer.
  if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return base::fail("picture buffer too small for its size");
  }
  if (restartInterval != 0) {
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const bool ok = compressWithRestarts(rgb.data(), width, height, quality, subsampling == Subsampling::k422,
                                         restartInterval, &out, &outSize, message);
    // Freed with std::free whether or not encoding succeeded.
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, &std::free);
    if (!ok) return base::fail(std::string("JPEG encoding failed: ") + message);
    return std::vector<std::uint8_t>(out, out + outSize);
  }

  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return base::fail("TurboJPEG compressor could not be created");
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int rc = tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &outSize,
                             subsampling == Subsampling::k422 ? TJSAMP_422 : TJSAMP_420, quality, 0);
  // Freed with tjFree even when tjCompress2 failed.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0) return base::fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get()));
  return std::vector<std::uint8_t>(out, out + outSize);
}

}  // namespace camsim
