#include "aviconv/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace aviconv {
namespace {

constexpr std::size_t READ_SIZE = 1 << 20;
constexpr std::uint8_t MARKER_FIRST = 0xFF;
constexpr std::uint8_t MARKER_SECOND = 0xD8;  // start of image

// Sixteen bytes as one value; GCC and Clang map the element-wise operations
// to SSE2 on x86-64 and NEON on ARM64.
using Lanes = std::uint8_t __attribute__((vector_size(16)));

Lanes load(const std::uint8_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lanes set where a pair starts, for the 16 positions from p (reads 17 bytes).
Lanes pairsAt(const std::uint8_t* p) {
  const Lanes first = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Lanes second = {0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8};
  return reinterpret_cast<Lanes>((load(p) == first) & (load(p + 1) == second));
}

// True when a pair starts at one of the 64 positions from p (reads 65 bytes).
bool pairIn64(const std::uint8_t* p) {
  const Lanes hits = pairsAt(p) | pairsAt(p + 16) | pairsAt(p + 32) | pairsAt(p + 48);
  std::uint64_t halves[2];
  std::memcpy(halves, &hits, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Position of the first 0xFF 0xD8 pair at or after from, or npos. Every byte
// of the input passes through here once, so it looks at 64 positions a step;
// entropy-coded data is full of 0xFF 0x00 pairs, which a memchr for 0xFF
// would stop at every few hundred bytes.
std::size_t findMarker(std::span<const std::uint8_t> data, std::size_t from) {
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = from;
  while (i + 65 <= n && !pairIn64(p + i)) i += 64;
  for (; i + 1 < n; ++i) {
    if (p[i] == MARKER_FIRST && p[i + 1] == MARKER_SECOND) return i;
  }
  return std::string_view::npos;
}

base::Error readError(std::string_view name, int errnum) {
  return base::Error::wrap(base::cat("read ", name), base::Error::fromErrno(errnum));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when both paths name one existing file, however they are spelled.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sameFile(sa, sb);
}

// Refusing an unusable frame rate here keeps it from ever reaching the writer,
// before any file exists.
constexpr std::int64_t MAX_FPS = std::numeric_limits<std::uint32_t>::max();

// Closes the input on every way out of Run.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { ::close(fd_); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

int fatal(std::string_view message) {
  base::log::err(message);
  return 1;
}

}  // namespace

Split splitJPEGs(std::span<const std::uint8_t> data, bool atEOF) {
  const std::size_t n = data.size();
  if (atEOF && n == 0) return {};
  const std::size_t first = findMarker(data, 0);
  if (first == std::string_view::npos) {
    // Keep a last byte: it may be the 0xFF of a marker whose 0xD8 is still unread.
    if (atEOF || n == 0) return {n, std::nullopt};
    return {n - 1, std::nullopt};
  }
  if (first > 0) return {first, std::nullopt};  // drop what precedes the image
  const std::size_t next = findMarker(data, 2);
  if (next != std::string_view::npos) return {next, data.first(next)};
  if (atEOF) return {n, data};  // the last image runs to the end, complete or not
  return {};
}

Scanner::Scanner(int fd, std::string name, SplitRule split, std::size_t window)
    : fd_(fd),
      name_(std::move(name)),
      split_(split),
      window_(window),
      buf_(std::make_unique_for_overwrite<std::uint8_t[]>(window)) {}

bool Scanner::Scan() {
  item_ = {};
  while (!done_) {
    if (end_ > start_ || eof_) {
      const std::span<const std::uint8_t> unread(buf_.get() + start_, end_ - start_);
      const Split s = split_(unread, eof_);
      if (s.advance > unread.size()) {
        err_ = base::Error(base::cat("split rule consumed ", s.advance, " of ", unread.size(), " bytes"));
        break;
      }
      start_ += s.advance;
      if (s.item) {
        item_ = *s.item;
        return true;
      }
      if (s.advance > 0) continue;
      if (eof_) break;  // the rule wants nothing more from an exhausted input
    }
    // The rule needs more input. Move the unread tail to the front only when
    // the window has no room left behind it, so that few bytes ever move.
    if (end_ == window_ && start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == window_) {
      err_ =
          base::Error(base::cat("read ", name_, ": JPEG image does not fit the reading window of ", window_, " bytes"));
      break;
    }
    // Modest reads keep the new bytes in the processor's cache while they are
    // searched and written out.
    const ssize_t got = ::read(fd_, buf_.get() + end_, std::min(window_ - end_, READ_SIZE));
    if (got < 0) {
      if (errno == EINTR) continue;
      err_ = readError(name_, errno);
      break;
    }
    if (got == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
  }
  done_ = true;
  return false;
}

base::Result<base::ImageSize> getDimensions(int fd, std::string_view name, std::size_t window) {
  Scanner scanner(fd, std::string(name), splitJPEGs, window);
  if (scanner.Scan()) return base::ReadJpegSize(scanner.Item());
  if (scanner.Err()) return base::fail(*scanner.Err());
  return base::fail("no jpeg data found");
}

base::Status processStream(int fd, std::string_view name, avi::StreamWriter& writer, std::size_t window) {
  Scanner scanner(fd, std::string(name), splitJPEGs, window);
  std::int64_t frames = 0;
  while (scanner.Scan()) {
    const auto image = scanner.Item();
    if (image.empty()) continue;
    if (auto s = writer.AddFrame(image); !s) {
      return base::fail(base::Error::wrap(base::cat("frame ", frames), std::move(s.error())));
    }
    ++frames;
    if (frames % 100 == 0) base::log::outRaw(base::cat("\rProcessed Frames: ", frames));
  }
  base::log::outRaw(base::cat("\nTotal Frames: ", frames, "\n"));
  if (scanner.Err()) return base::fail(*scanner.Err());
  return {};
}

std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2^63 for the most negative value.
  const std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative)
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  if (magnitude == limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

int Run(std::span<const std::string> args) {
  if (args.empty() || args.size() > 3) {
    base::log::out(USAGE);
    return 1;
  }
  const std::string& inputPath = args[0];
  const std::string_view inputExt = extensionOf(inputPath);
  std::string lowered(inputExt);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered != ".mjpeg") {
    return fatal(base::cat("Error: Input file must have .mjpeg extension. Got: ", inputPath));
  }

  std::string outputPath =
      args.size() >= 2 ? args[1] : base::cat(inputPath.substr(0, inputPath.size() - inputExt.size()), ".avi");

  std::int64_t fps = DEFAULT_FPS;
  if (args.size() == 3) {
    const auto parsed = parseInteger(args[2]);
    if (!parsed) return fatal(base::cat("Error: FPS must be an integer. Got: ", args[2]));
    if (*parsed < 1 || *parsed > MAX_FPS) {
      return fatal(base::cat("Error: FPS must be between 1 and ", MAX_FPS, ". Got: ", args[2]));
    }
    fps = *parsed;
  }

  // The writer truncates its file, so the output must never be the input,
  // however the two paths are spelled.
  if (outputPath == inputPath || sameFile(inputPath, outputPath)) {
    base::log::out("Warning: Output filename matches input. Appending '_converted'.");
    const std::string_view ext = extensionOf(outputPath);
    outputPath = base::cat(std::string_view(outputPath).substr(0, outputPath.size() - ext.size()), "_converted", ext);
  }

  base::log::out(base::cat("Converting ", inputPath, " -> ", outputPath, " @ ", fps, " FPS"));

  const int fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return fatal(base::cat("Error opening input: ",
                           base::Error::wrap(base::cat("open ", inputPath), base::Error::fromErrno(e)).text()));
  }
  InputFile input(fd);

  auto size = getDimensions(input.get(), inputPath);
  if (!size) return fatal(base::cat("Could not detect video resolution: ", size.error().text()));
  base::log::out(base::cat("Detected Resolution: ", size->width, "x", size->height));

  if (::lseek(input.get(), 0, SEEK_SET) != 0) {
    const int e = errno;
    return fatal(base::cat("Conversion failed: ",
                           base::Error::wrap(base::cat("seek ", inputPath), base::Error::fromErrno(e)).text()));
  }

  // Even "clip_converted.mjpeg" could be a link to the input.
  struct stat in {};
  struct stat out {};
  if (::fstat(input.get(), &in) == 0 && ::stat(outputPath.c_str(), &out) == 0 && sameFile(in, out)) {
    return fatal(base::cat("Error: Output file is the input file: ", outputPath));
  }

  const avi::Config config{static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height),
                           static_cast<std::uint32_t>(fps)};
  auto writer = avi::NewStreamWriter(outputPath, config);
  if (!writer) return fatal(base::cat("Error creating AVI writer: ", writer.error().text()));

  if (auto s = processStream(input.get(), inputPath, *writer); !s) {
    return fatal(base::cat("Conversion failed: ", s.error().text()));
  }
  if (auto s = writer->Finalize(); !s) return fatal(base::cat("Error finalizing AVI: ", s.error().text()));

  base::log::out("Success!");
  writer->Close();
  return 0;
}

}  // namespace aviconv
