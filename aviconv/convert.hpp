#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "avi/writer.hpp"
#include "base/error.hpp"
#include "base/jpeg_header.hpp"

// The converter of raw MJPEG recordings (JPEG images one after another) into
// OpenDML AVI files: its command line, the JPEG splitting and both passes.
namespace aviconv {

inline constexpr std::int64_t DEFAULT_FPS = 30;
// The scanning reader's window: allocated once, never grown, and the largest
// image the converter can hand on.
inline constexpr std::size_t READ_WINDOW = 10 * 1024 * 1024;
inline constexpr std::string_view USAGE = "Usage: aviconv <input.mjpeg> <output.avi> [fps]";

// The answer of a split rule: how many bytes of the window to consume and,
// when one is complete, the item (a view into the window).
struct Split {
  std::size_t advance = 0;
  std::optional<std::span<const std::uint8_t>> item;
};
using SplitRule = Split (*)(std::span<const std::uint8_t> data, bool atEOF);

// Cuts the input into JPEG images at every 0xFF 0xD8 pair. Bytes before the
// first pair are dropped; everything after an image's start, up to the next
// pair or the end of the input, belongs to that image.
Split splitJPEGs(std::span<const std::uint8_t> data, bool atEOF);

// Reads a file through one fixed window and hands out the items a split rule
// finds in it. Items are views into the window, valid until the next Scan.
class Scanner {
 public:
  // name only labels read errors; window must be at least 1.
  Scanner(int fd, std::string name, SplitRule split, std::size_t window = READ_WINDOW);

  // Finds the next item; false at the end of the input or after a failure.
  bool Scan();
  [[nodiscard]] std::span<const std::uint8_t> Item() const { return item_; }
  // The failure that stopped scanning: a read error, or an item that does not
  // fit the window. None when the input simply ended.
  [[nodiscard]] const std::optional<base::Error>& Err() const { return err_; }

 private:
  int fd_;
  std::string name_;
  SplitRule split_;
  std::size_t window_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  bool done_ = false;
  std::span<const std::uint8_t> item_;
  std::optional<base::Error> err_;
};

// First pass: the width and height of the first image, read from its header.
base::Result<base::ImageSize> getDimensions(int fd, std::string_view name, std::size_t window = READ_WINDOW);

// Second pass: every image of the input, from its current position, into the
// writer, with progress on standard output.
base::Status processStream(int fd, std::string_view name, avi::StreamWriter& writer, std::size_t window = READ_WINDOW);

// The extension of a path's last element ("" when it has none), as the
// command line understands it: from the last "." after the last "/".
std::string_view extensionOf(std::string_view path);

// A decimal integer: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The whole command: args are the arguments after the program name. Prints
// what the command prints and returns its exit status.
int Run(std::span<const std::string> args);

}  // namespace aviconv
