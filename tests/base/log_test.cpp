/*
 * Tests base::log and base::cat by capturing the real stderr or stdout descriptor. Error lines get
 * a local date and time prefix. Lines written by four threads at once must each arrive whole, and
 * cat must format mixed argument types.
 */
#include "base/log.hpp"
#include "base/strings.hpp"
#include "testutil/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::Capture;

TEST(Log, StderrLinesCarryTheLocalTimePrefix) {
  Capture cap(STDERR_FILENO);
  base::log::err("Packet drop has occurred. Skipping to next frame");
  std::string got = cap.finish();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Packet drop has occurred\. Skipping to next frame\n)")))
      << got;
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  Capture cap(STDOUT_FILENO);
  std::vector<std::thread> threads;
  // 800 lines of over 100 bytes each make overlapping writes likely, so any line split by another
  // thread fails the match below.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) base::log::out(base::cat("thread ", t, " line ", i, " ", std::string(100, 'x')));
    });
  }
  for (auto& th : threads) th.join();
  std::string got = cap.finish();
  std::regex line(R"(thread \d line \d+ x{100})");
  size_t count = 0;
  for (size_t pos = 0; pos < got.size();) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(got.substr(pos, nl - pos), line));
    pos = nl + 1;
    ++count;
  }
  // 4 threads times 200 lines: none may be lost or merged.
  EXPECT_EQ(count, 800u);
}

TEST(Strings, CatFormatsIntegersBooleansAndTexts) {
  // Booleans print as true, a char as itself and unsigned long long up to its largest value.
  EXPECT_EQ(base::cat("port ", -5, " ok? ", true, ' ', std::string_view("x"), 18446744073709551615ull),
            "port -5 ok? true x18446744073709551615");
}

}  // namespace
