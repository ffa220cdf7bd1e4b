/*
 * Tests the MJPEG-to-AVI converter at four levels: the splitJPEGs rule that cuts a byte window at
 * 0xFF 0xD8 markers, the Scanner that applies that rule to a file descriptor within a bounded
 * window, the command-line helpers extensionOf and parseInteger, and the whole aviconv::Run
 * command. The Converter fixture runs each whole-command test inside a fresh temporary directory
 * that is also the working directory. Around each Run call it redirects descriptors 1 and 2 to
 * temporary files, then checks and strips the time prefix from every error line. The AVI files
 * produced are checked by walking them with the avitest helpers and by reading header fields at
 * fixed byte offsets.
 */
#include "aviconv/convert.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "avi/avi_reader.hpp"
#include "base/make_jpeg.hpp"

namespace {

using avitest::Bytes;
namespace fs = std::filesystem;

// Takes the left operand by value, so the copy is extended and returned and neither argument
// changes; tests use it to concatenate inputs.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Copies the characters without a terminator, so an escape such as "\xFF" becomes a single 0xFF
// byte in the data.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  // Opening an ofstream for output truncates any existing file, so writing to the same path again
  // replaces its contents.
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs each test in a fresh directory, so relative paths (and the absence of
// unexpected files) can be checked.
class Converter : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in tmpl's own buffer, so after a non-null return tmpl names the
  // created directory; the old working directory is saved before switching so TearDown can return
  // to it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "aviconv_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    saved_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old working directory is restored before the removal, so later tests do not run inside a
    // deleted directory.
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }

  struct Outcome {
    // Stays -1 unless Run returns.
    int status = -1;
    std::string out;
    std::string err;  // without the time prefixes, which are checked here
  };

  // Runs the command with standard output and error sent to files.
  static Outcome run(std::vector<std::string> args) {
    // Flushing first sends output buffered earlier to the real streams instead of into this run's
    // capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Duplicates of the original descriptors are kept so that dup2 can put them back after Run;
    // they are then closed.
    const int savedOut = ::dup(1);
    const int savedErr = ::dup(2);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    Outcome o;
    // The argument list holds no program name: an empty list is a wrong count, and one element is
    // the input path.
    o.status = aviconv::Run(args);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    // slurp rewinds and closes each capture file, so neither FILE is used after this point.
    o.out = slurp(out);
    const std::string rawErr = slurp(err);
    // Matches the time prefix at the start of a line: digits separated by slashes, a space, digits
    // separated by colons, and a trailing space.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::size_t start = 0;
    // Splits the raw text on '\n' and re-adds a newline to each line after removing the prefix, so
    // a final line without a newline gains one; empty error output leaves err empty.
    while (start < rawErr.size()) {
      std::size_t end = rawErr.find('\n', start);
      if (end == std::string::npos) end = rawErr.size();
      const std::string line = rawErr.substr(start, end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, prefix)) << "no time prefix: " << line;
      o.err += line.substr(m.length()) + "\n";
      start = end + 1;
    }
    return o;
  }

  static std::string slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  // Returns the frame payloads that avitest::walk collects from the whole file read into memory.
  static std::vector<Bytes> framesOf(const std::string& path) {
    avitest::Walk w;
    avitest::walk(avitest::readFile(path), w);
    return w.frames;
  }

  // Files in the test directory, sorted.
  [[nodiscard]] std::vector<std::string> files() const {
    // The iteration is recursive, so nested outputs such as rec/clip.avi are listed as well. Paths
    // are relative to dir_, and sorting makes the result independent of directory order.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(fs::relative(e.path(), dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The per-test temporary directory, which is the working directory while a test runs.
  fs::path dir_;
  // The working directory from before SetUp, restored in TearDown.
  fs::path saved_;
};

// The tests expect these 16x8 images to produce "Detected Resolution: 16x8".
const Bytes IMG_A = testjpeg::makeJpeg(16, 8, 1);
const Bytes IMG_B = testjpeg::makeJpeg(16, 8, 2);
const Bytes IMG_C = testjpeg::makeJpeg(16, 8, 3);

// ---- split rule ----

struct SplitCase {
  const char* name;
  Bytes data;
  bool atEOF;
  // The number of bytes the caller should drop from the front of the window.
  std::size_t advance;
  // The complete image expected, if the window holds one.
  std::optional<Bytes> item;
};

// Example: for {FF D8 1 2 FF D8 3} the first marker is at 0 and the next is at 4, so advance is 4
// and the item is the first four bytes. When "abcd" is not at EOF, advance is 3 and the final byte
// is kept, in case it is an 0xFF whose 0xD8 arrives in the next read.
TEST(SplitJPEGs, Rules) {
  const SplitCase cases[] = {
      {"exhausted and empty: scanning ends", {}, true, 0, std::nullopt},
      {"empty, more to come", {}, false, 0, std::nullopt},
      {"no marker: keep the last byte", text("abcd"), false, 3, std::nullopt},
      {"no marker at the end: drop all", text("abcd"), true, 4, std::nullopt},
      {"kept byte may start a marker", {'a', 'b', 0xFF}, false, 2, std::nullopt},
      {"lone 0xFF at the end of the input", {'a', 0xFF}, true, 2, std::nullopt},
      {"garbage before a marker is dropped", {'x', 'y', 0xFF, 0xD8, 1}, false, 2, std::nullopt},
      {"0xFF 0xFF 0xD8: the marker is the second pair", {0xFF, 0xFF, 0xD8}, false, 1, std::nullopt},
      {"image up to the next marker", {0xFF, 0xD8, 1, 2, 0xFF, 0xD8, 3}, false, 4, Bytes{0xFF, 0xD8, 1, 2}},
      {"0xFF without 0xD8 stays inside", {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD8}, false, 4, Bytes{0xFF, 0xD8, 0xFF, 0xD9}},
      {"two markers back to back", {0xFF, 0xD8, 0xFF, 0xD8}, false, 2, Bytes{0xFF, 0xD8}},
      {"the search for the next starts after the marker", {0xFF, 0xD8, 0xD8, 9}, false, 0, std::nullopt},
      {"incomplete image: ask for more", {0xFF, 0xD8, 1, 2, 0xFF}, false, 0, std::nullopt},
      {"last image runs to the end", {0xFF, 0xD8, 1, 2, 0xFF}, true, 5, Bytes{0xFF, 0xD8, 1, 2, 0xFF}},
      {"marker alone at the end", {0xFF, 0xD8}, true, 2, Bytes{0xFF, 0xD8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const aviconv::Split s = aviconv::splitJPEGs(c.data, c.atEOF);
    EXPECT_EQ(s.advance, c.advance);
    ASSERT_EQ(s.item.has_value(), c.item.has_value());
    if (c.item) {
      EXPECT_EQ(Bytes(s.item->begin(), s.item->end()), *c.item);
      // Equal pointers show that the item views the caller's buffer starting at its first byte.
      EXPECT_EQ(s.item->data(), c.data.data());  // a view into the window, not a copy
    }
  }
}

// The rule written the slow, obvious way, to check the fast search against.
aviconv::Split naiveSplit(std::span<const std::uint8_t> d, bool atEOF) {
  // Returns the index of the first 0xFF 0xD8 pair at or after from, or SIZE_MAX if there is none;
  // the i + 1 bound keeps the second byte inside d.
  auto find = [&](std::size_t from) -> std::size_t {
    for (std::size_t i = from; i + 1 < d.size(); ++i) {
      if (d[i] == 0xFF && d[i + 1] == 0xD8) return i;
    }
    return SIZE_MAX;
  };
  // An empty Split (advance 0, no item) has two meanings: at EOF it ends scanning, and otherwise
  // it asks for more data.
  if (atEOF && d.empty()) return {};
  const std::size_t first = find(0);
  // With no marker, all bytes are dropped at EOF (or when there are none); otherwise the last byte
  // is kept. Example: {'a', 'b', 0xFF} not at EOF gives advance 2.
  if (first == SIZE_MAX) return {atEOF || d.empty() ? d.size() : d.size() - 1, std::nullopt};
  // Bytes before the first marker are dropped, with no item.
  if (first > 0) return {first, std::nullopt};
  // Searching from 2 skips the marker at 0. For {FF D8 D8 9} not at EOF, find(2) looks only at D8
  // 9, finds nothing and falls through to the empty result.
  const std::size_t next = find(2);
  if (next != SIZE_MAX) return {next, d.first(next)};
  // At EOF the remaining bytes make up the last image, however incomplete.
  if (atEOF) return {d.size(), d};
  return {};
}

TEST(SplitJPEGs, AgreesWithTheObviousSearchEverywhere) {
  // Markers at every position relative to the 16- and 64-byte steps of the
  // search, among many 0xFF bytes that start no marker.
  std::mt19937 rng(1);
  // 3,000 windows of 0 to 300 bytes, each checked both before and at EOF.
  for (int round = 0; round < 3'000; ++round) {
    Bytes d(std::uniform_int_distribution<std::size_t>(0, 300)(rng));
    for (auto& b : d) {
      const unsigned r = std::uniform_int_distribution<unsigned>(0, 9)(rng);
      // Values 0 to 2 of ten give 0xFF, 3 gives 0xD8 and 4 gives 0x00, so 0xFF bytes and
      // near-markers are frequent.
      b = r < 3 ? 0xFF : r < 4 ? 0xD8 : r < 5 ? 0x00 : static_cast<std::uint8_t>(rng());
    }
    // Mostly without accidental markers, then one or two placed ones.
    for (std::size_t i = 0; i + 1 < d.size(); ++i) {
      // Turning the 0xD8 into 0xD9 breaks every accidental marker without creating new ones,
      // because only an 0xD8 can complete a pair.
      if (d[i] == 0xFF && d[i + 1] == 0xD8) d[i + 1] = 0xD9;
    }
    const int markers = std::uniform_int_distribution<int>(0, 2)(rng);
    for (int m = 0; m < markers && d.size() >= 2; ++m) {
      // The start is at most size - 2, so both marker bytes fit; placed markers may overlap one
      // another.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, d.size() - 2)(rng);
      d[at] = 0xFF;
      d[at + 1] = 0xD8;
    }
    // Even rounds force a marker at 0, so the search for the following marker runs.
    if (round % 2 == 0 && d.size() >= 2) {
      d[0] = 0xFF;  // an image start, so the search for the next marker runs
      d[1] = 0xD8;
    }
    for (bool atEOF : {false, true}) {
      const aviconv::Split got = aviconv::splitJPEGs(d, atEOF);
      const aviconv::Split want = naiveSplit(d, atEOF);
      ASSERT_EQ(got.advance, want.advance) << "round " << round << " size " << d.size() << " eof " << atEOF;
      ASSERT_EQ(got.item.has_value(), want.item.has_value()) << "round " << round;
      if (got.item) {
        // Only sizes are compared, since the case table above checks that items begin at the
        // window's first byte.
        ASSERT_EQ(got.item->size(), want.item->size()) << "round " << round;
      }
    }
  }
}

// ---- scanning reader ----

std::vector<Bytes> scanAll(int fd, std::size_t window, std::optional<base::Error>* err) {
  // "input" is the name the Scanner puts into its error text, as in "read input: ...".
  aviconv::Scanner scanner(fd, "input", aviconv::splitJPEGs, window);
  std::vector<Bytes> items;
  while (scanner.Scan()) items.emplace_back(scanner.Item().begin(), scanner.Item().end());
  // After Scan has returned false, another call must also return false.
  EXPECT_FALSE(scanner.Scan()) << "stays ended";
  *err = scanner.Err();
  return items;
}

// "junk" comes before the first marker and is dropped, while "tail" comes before IMG_B's marker
// and so stays in IMG_A's item.
TEST(Scanner, ItemsAcrossDribblingReads) {
  // A pipe fed one byte at a time: every marker and image straddles reads.
  const Bytes input = text("junk") + IMG_A + text("tail") + IMG_B + IMG_C;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing one byte per call from another thread means each read returns little data; closing the
  // write end gives the reader EOF.
  std::thread feeder([&] {
    for (std::uint8_t b : input) {
      if (::write(fds[1], &b, 1) != 1) break;
    }
    ::close(fds[1]);
  });
  std::optional<base::Error> err;
  const auto items = scanAll(fds[0], 2 * IMG_A.size(), &err);
  feeder.join();
  ::close(fds[0]);
  // The streamed message is evaluated only when the assertion fails, which is when err holds a
  // value, so err->text() is reached only then.
  EXPECT_FALSE(err) << err->text();
  EXPECT_EQ(items, (std::vector<Bytes>{IMG_A + text("tail"), IMG_B, IMG_C}));
}

struct WindowCase {
  const char* name;
  Bytes input;
  std::size_t window;
  std::size_t items;
  bool tooLong;
};

TEST(Scanner, WindowLimits) {
  // A marker followed by four bytes, six bytes in all.
  const Bytes six = {0xFF, 0xD8, 1, 2, 3, 4};
  // Six bytes in a 6-byte window fail and in a 7-byte window succeed. Six plus a two-byte marker
  // need exactly 8 bytes. A run of 100 garbage bytes is consumed piece by piece, so it never has
  // to fit the window.
  const WindowCase cases[] = {
      // The last image must end before the window is full...
      {"last image filling the window", six, 6, 0, true},
      {"last image one byte short of the window", six, 7, 1, false},
      // ...and an image plus the next marker must fit.
      {"image and next marker fit exactly", six + Bytes{0xFF, 0xD8}, 8, 2, false},
      {"next marker one byte past", six + Bytes{0xFF, 0xD8}, 7, 0, true},
      {"garbage longer than the window is skipped", Bytes(100, 7) + six, 7, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are flushed from the stdio buffer to the descriptor, which is then rewound with
    // lseek because the Scanner reads the raw descriptor rather than the FILE.
    std::FILE* f = std::tmpfile();
    std::fwrite(c.input.data(), 1, c.input.size(), f);
    std::fflush(f);
    ::lseek(::fileno(f), 0, SEEK_SET);
    std::optional<base::Error> err;
    const auto items = scanAll(::fileno(f), c.window, &err);
    std::fclose(f);
    EXPECT_EQ(items.size(), c.items);
    ASSERT_EQ(err.has_value(), c.tooLong);
    if (c.tooLong) {
      EXPECT_EQ(err->text(),
                "read input: JPEG image does not fit the reading window of " + std::to_string(c.window) + " bytes");
    }
  }
}

TEST(Scanner, ReadFailureStopsIt) {
  // A directory opens with O_DIRECTORY, but reading from it fails with "Is a directory".
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::optional<base::Error> err;
  EXPECT_TRUE(scanAll(fd, 64, &err).empty());
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "read input: Is a directory");
}

// ---- command-line pieces ----

TEST(CommandLine, ExtensionOfTheLastPathElement) {
  // Returns the last path element from its final dot onward, with case kept, or "" if that element
  // has no dot; a leading dot and a trailing lone dot both count.
  const std::pair<const char*, const char*> cases[] = {
      {"clip.mjpeg", ".mjpeg"},
      {"rec/clip.MJPEG", ".MJPEG"},
      {"a.b/clip", ""},
      {"rec.mjpeg/clip", ""},
      {"clip", ""},
      {"clip.tar.mjpeg", ".mjpeg"},
      {".mjpeg", ".mjpeg"},
      {"dir/", ""},
      {"clip.", "."},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(aviconv::extensionOf(path), ext) << path;
}

TEST(CommandLine, ParseInteger) {
  // Accepts one optional sign followed by ASCII digits, with leading zeros allowed, within the
  // int64 range. Whitespace, decimal points, hex prefixes, doubled signs and non-ASCII digits are
  // rejected.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"25", 25},
      {"+25", 25},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"25.0", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 25", std::nullopt},
      {"25 ", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},  // digits, but not ASCII ones
  };
  for (auto [textArg, value] : cases) EXPECT_EQ(aviconv::parseInteger(textArg), value) << textArg;
}

// ---- the whole command ----

TEST_F(Converter, WrongArgumentCountPrintsUsage) {
  // Both zero and four arguments print the usage text to standard output with status 1, and no
  // file is created.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a.mjpeg", "b.avi", "30", "x"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Usage: aviconv <input.mjpeg> <output.avi> [fps]\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(Converter, InputMustEndInMjpeg) {
  // Each of these is rejected before any other output; the next test shows that the upper-case
  // .MJPEG is accepted.
  for (const char* input : {"clip.mjpg", "rec.mjpeg/clip", "clip", "clip.mjpeg.bak"}) {
    const Outcome o = run({input});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("Error: Input file must have .mjpeg extension. Got: ") + input + "\n");
  }
}

// The output name replaces the extension with .avi in the same directory, and the rate defaults to
// 30.
TEST_F(Converter, ConvertsAndDerivesTheOutputName) {
  fs::create_directory("rec");
  writeFile("rec/clip.MJPEG", IMG_A + IMG_B + IMG_C);
  const Outcome o = run({"rec/clip.MJPEG"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Converting rec/clip.MJPEG -> rec/clip.avi @ 30 FPS\n"
            "Detected Resolution: 16x8\n"
            "\nTotal Frames: 3\n"
            "Success!\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(framesOf("rec/clip.avi"), (std::vector<Bytes>{IMG_A, IMG_B, IMG_C}));
  const Bytes avi = avitest::readFile("rec/clip.avi");
  EXPECT_EQ(avitest::u32(avi, 64), 16u);   // dwWidth
  EXPECT_EQ(avitest::u32(avi, 68), 8u);    // dwHeight
  EXPECT_EQ(avitest::u32(avi, 132), 30u);  // dwRate
}

struct FpsCase {
  std::string arg;
  std::string error;  // empty: accepted
  std::uint32_t rate;
};

// Accepted rates are 1 to 4294967295. A value that does not parse as an int64, such as twenty
// nines, counts as not an integer, while 0, -30 and 4294967296 parse and then fail the range
// check.
TEST_F(Converter, FrameRateArgument) {
  writeFile("clip.mjpeg", IMG_A);
  const FpsCase cases[] = {
      {"25", "", 25},
      {"+25", "", 25},
      {"4294967295", "", 4'294'967'295u},
      {"25.0", "Error: FPS must be an integer. Got: 25.0", 0},
      {"abc", "Error: FPS must be an integer. Got: abc", 0},
      {"", "Error: FPS must be an integer. Got: ", 0},
      {"99999999999999999999", "Error: FPS must be an integer. Got: 99999999999999999999", 0},
      {"0", "Error: FPS must be between 1 and 4294967295. Got: 0", 0},
      {"-30", "Error: FPS must be between 1 and 4294967295. Got: -30", 0},
      {"4294967296", "Error: FPS must be between 1 and 4294967295. Got: 4294967296", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Removed before each case so that the existence check after a failure refers to this run
    // only.
    fs::remove("out.avi");
    const Outcome o = run({"clip.mjpeg", "out.avi", c.arg});
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0);
      // Only the first output line is compared.
      EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
                "Converting clip.mjpeg -> out.avi @ " + std::to_string(c.rate) + " FPS");
      EXPECT_EQ(avitest::u32(avitest::readFile("out.avi"), 132), c.rate);
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.error + "\n");
      EXPECT_FALSE(fs::exists("out.avi"));
    }
  }
}

TEST_F(Converter, SameInputAndOutputAppendsConverted) {
  const Bytes input = IMG_A + IMG_B;
  writeFile("clip.mjpeg", input);
  // Byte-equal paths, and two spellings of the same file.
  for (const char* output : {"clip.mjpeg", "./clip.mjpeg"}) {
    SCOPED_TRACE(output);
    // Inserts "_converted" six characters from the end, before ".mjpeg": "./clip.mjpeg" becomes
    // "./clip_converted.mjpeg". Both spellings name the same file, which the second iteration
    // overwrites.
    const std::string converted = std::string(output).replace(std::string(output).size() - 6, 0, "_converted");
    const Outcome o = run({"clip.mjpeg", output});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Warning: Output filename matches input. Appending '_converted'.\n"
              "Converting clip.mjpeg -> " +
                  converted +
                  " @ 30 FPS\n"
                  "Detected Resolution: 16x8\n"
                  "\nTotal Frames: 2\n"
                  "Success!\n");
    // The input keeps its original bytes.
    EXPECT_EQ(avitest::readFile("clip.mjpeg"), input);
    EXPECT_EQ(framesOf("clip_converted.mjpeg"), (std::vector<Bytes>{IMG_A, IMG_B}));
  }
}

TEST_F(Converter, OutputLinkedToTheInputIsRefused) {
  writeFile("clip.mjpeg", IMG_A);
  // The renamed output resolves to the input through this link, so the command must stop without
  // writing.
  fs::create_symlink("clip.mjpeg", "clip_converted.mjpeg");
  const Outcome o = run({"clip.mjpeg", "clip.mjpeg"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: Output file is the input file: clip_converted.mjpeg\n");
  EXPECT_EQ(avitest::readFile("clip.mjpeg"), IMG_A);
}

TEST_F(Converter, GarbageBeforeIsDroppedAndAfterStaysWithItsFrame) {
  // The 0xFF at the end of the garbage sits just before IMG_A's marker, which is the 0xFF 0xFF
  // 0xD8 case; "trailer" stays with IMG_A.
  writeFile("clip.mjpeg", text("garbage\xFF") + IMG_A + text("trailer") + IMG_B);
  const Outcome o = run({"clip.mjpeg", "out.avi"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(framesOf("out.avi"), (std::vector<Bytes>{IMG_A + text("trailer"), IMG_B}));
}

TEST_F(Converter, TruncatedLastImageIsWrittenAsItIs) {
  // Half of IMG_B plus one byte; at EOF the split rule emits the remainder as the last image,
  // unchanged.
  const Bytes cut(IMG_B.begin(), IMG_B.begin() + static_cast<std::ptrdiff_t>(IMG_B.size() / 2 + 1));
  writeFile("clip.mjpeg", IMG_A + cut);
  const Outcome o = run({"clip.mjpeg", "out.avi"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\nTotal Frames: 2\n"), std::string::npos);
  EXPECT_EQ(framesOf("out.avi"), (std::vector<Bytes>{IMG_A, cut}));
}

TEST_F(Converter, ProgressEveryHundredImages) {
  std::vector<Bytes> images;
  Bytes input;
  // 250 images give progress lines at 100 and 200, each starting with '\r', and the total line
  // starts with '\n'.
  for (int i = 0; i < 250; ++i) {
    images.push_back(testjpeg::makeJpeg(16, 8, i));
    input = input + images.back();
  }
  writeFile("clip.mjpeg", input);
  const Outcome o = run({"clip.mjpeg", "out.avi", "25"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Converting clip.mjpeg -> out.avi @ 25 FPS\n"
            "Detected Resolution: 16x8\n"
            "\rProcessed Frames: 100"
            "\rProcessed Frames: 200"
            "\nTotal Frames: 250\n"
            "Success!\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(framesOf("out.avi"), images);
}

// The 48x32 second image does not change the headers: the width at offsets 64 and 176 stays 16.
TEST_F(Converter, HeadersDescribeTheFirstImageOnly) {
  const Bytes big = testjpeg::makeJpeg(48, 32, 5);
  writeFile("clip.mjpeg", IMG_A + big);
  const Outcome o = run({"clip.mjpeg", "out.avi"});
  EXPECT_EQ(o.status, 0);
  const Bytes avi = avitest::readFile("out.avi");
  EXPECT_EQ(avitest::u32(avi, 64), 16u);
  EXPECT_EQ(avitest::u32(avi, 176), 16u);  // biWidth
  EXPECT_EQ(framesOf("out.avi"), (std::vector<Bytes>{IMG_A, big}));
}

struct FailureCase {
  const char* name;
  std::function<void()> prepare;
  std::vector<std::string> args;
  std::string out;  // after the "Converting" line
  std::string err;
  bool outputExists;
};

TEST_F(Converter, FatalFailures) {
  // A marker followed by READ_WINDOW zero bytes is two bytes longer than the reading window, so it
  // can never fit.
  const Bytes huge = Bytes{0xFF, 0xD8} + Bytes(aviconv::READ_WINDOW, 0);
  const FailureCase cases[] = {
      {"missing input",
       [] {},
       {"gone.mjpeg", "out.avi"},
       "",
       "Error opening input: open gone.mjpeg: No such file or directory\n",
       false},
      {"empty input",
       [] { writeFile("in.mjpeg", {}); },
       {"in.mjpeg", "out.avi"},
       "",
       "Could not detect video resolution: no jpeg data found\n",
       false},
      {"no marker at all",
       [] { writeFile("in.mjpeg", text("no images here\xFF")); },
       {"in.mjpeg", "out.avi"},
       "",
       "Could not detect video resolution: no jpeg data found\n",
       false},
      {"first image undecodable",
       [] {
         // The rule splits {FF D8 FF D9} off as the first image, because 0xFF without 0xD8 stays
         // inside an image; resolution comes from that image alone, so the valid IMG_A after it
         // does not help.
         writeFile("in.mjpeg", Bytes{0xFF, 0xD8, 0xFF, 0xD9} + IMG_A);
       },
       {"in.mjpeg", "out.avi"},
       "",
       "Could not detect video resolution: no image in JPEG data\n",
       false},
      {"input is a directory",
       [] { fs::create_directory("d.mjpeg"); },
       {"d.mjpeg", "out.avi"},
       "",
       "Could not detect video resolution: read d.mjpeg: Is a directory\n",
       false},
      {"first image larger than the window",
       [&] { writeFile("in.mjpeg", huge); },
       {"in.mjpeg", "out.avi"},
       "",
       "Could not detect video resolution: read in.mjpeg: JPEG image does not fit the reading window of "
       "10485760 bytes\n",
       false},
      {"output cannot be created",
       [] { writeFile("in.mjpeg", IMG_A); },
       {"in.mjpeg", "no/dir/out.avi"},
       "Detected Resolution: 16x8\n",
       "Error creating AVI writer: creating file: open no/dir/out.avi: No such file or directory\n",
       false},
      // The total is printed before the failure that stopped the reader.
      {"later image larger than the window",
       [&] { writeFile("in.mjpeg", IMG_A + huge); },
       {"in.mjpeg", "out.avi"},
       "Detected Resolution: 16x8\n\nTotal Frames: 1\n",
       "Conversion failed: read in.mjpeg: JPEG image does not fit the reading window of 10485760 bytes\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // files() lists children after their parents, so remove_all on an entry whose directory has
    // already been removed just returns.
    for (const auto& name : files()) fs::remove_all(name);
    c.prepare();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    // Every case prints the Converting line first, before the input is opened; resolution is
    // detected before the writer is created.
    EXPECT_EQ(o.out, "Converting " + c.args[0] + " -> " + c.args[1] + " @ 30 FPS\n" + c.out);
    EXPECT_EQ(o.err, c.err);
    // Only a failure after writing has started leaves the output file behind.
    EXPECT_EQ(fs::exists(c.args[1]), c.outputExists);
  }
}

TEST_F(Converter, WriterFailuresNameTheFrameOrTheFinalization) {
  // A file size limit makes writes fail with EFBIG once the output passes it.
  struct rlimit saved {};
  // The saved limit is restored after each run so the test framework's own writes are not limited.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // One byte larger than the writer's buffer, so this frame is written straight to the file.
  const Bytes large = Bytes{0xFF, 0xD8} + Bytes(avi::WRITE_BUFFER_SIZE + 1, 1);
  const struct {
    const char* name;
    Bytes input;
    std::string outTail;
    std::string err;
  } cases[] = {
      // Larger than the buffer: written at once, so the frame itself fails,
      // and no total follows.
      {"frame write", IMG_A + IMG_B + large, "", "Conversion failed: frame 2: write out.avi: File too large\n"},
      // Small frames wait in the buffer until Finalize flushes it.
      {"final flush", IMG_A + IMG_B, "\nTotal Frames: 2\n", "Error finalizing AVI: write out.avi: File too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("clip.mjpeg", c.input);
    struct rlimit small = saved;
    // Lets the headers and a little frame data through, then fails any write past that point.
    small.rlim_cur = avi::FIRST_FRAME_OFFSET + 1'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome o = run({"clip.mjpeg", "out.avi"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Converting clip.mjpeg -> out.avi @ 30 FPS\nDetected Resolution: 16x8\n" + c.outTail);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(fs::exists("out.avi"));  // left on disk as written
  }
  // The previous SIGXFSZ disposition is put back once all cases have run.
  std::signal(SIGXFSZ, oldHandler);
}

}  // namespace
