// Replays the fuzz targets' stored inputs through their bodies: the seed
// corpora (real captures) and every input that once broke a target, kept in
// fuzz/regressions/<target>/ after its fix. Under the sanitizer build this is
// the same check libFuzzer makes, without clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/targets.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public testing::TestWithParam<fuzz::Target> {};

TEST_P(Replay, StoredInputsKeepEveryProperty) {
  const auto& target = GetParam();
  int replayed = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(FUZZ_DIR) / folder / target.name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto bytes = readFile(entry.path());
      EXPECT_EQ(target.body(bytes), "") << entry.path();
      ++replayed;
    }
  }
  // A target without inputs would pass here without testing anything.
  EXPECT_GT(replayed, 0) << "no stored inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, testing::ValuesIn(fuzz::kTargets),
                         [](const auto& param) { return std::string(param.param.name); });

// The packet framing the sequence targets share.
TEST(PacketFraming, SplitsAtTheLengthsAndCutsTheLastShort) {
  const std::vector<std::uint8_t> input = {
      0x00, 0x02, 0xAA, 0xBB,  // 2 bytes
      0x00, 0x00,              // an empty datagram
      0x01, 0x00, 0xCC,        // 256 bytes declared, 1 left
  };
  const auto packets = fuzz::SplitPackets(input);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(packets[0].begin(), packets[0].end()), (std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_TRUE(packets[1].empty());
  EXPECT_EQ(std::vector<std::uint8_t>(packets[2].begin(), packets[2].end()), std::vector<std::uint8_t>{0xCC});
  EXPECT_EQ(fuzz::JoinPackets({{0xAA, 0xBB}, {}}), (std::vector<std::uint8_t>{0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00}));
}

}  // namespace
