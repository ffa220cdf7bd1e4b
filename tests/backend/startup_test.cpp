/*
 * Checks how the recording directory is chosen and that folder creation builds parents.
 * RecordingDirectory uses a given argument verbatim. Otherwise it appends a fixed folder name to
 * the temporary directory, which is normalised lexically and falls back to /tmp when unset or
 * empty. CreateFolder succeeds for a new or an existing directory and fails when a regular file is
 * in the way.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/common/file.hpp"

namespace {

TEST(RecordingDirectory, ChosenFromArgumentOrTemporaryDirectory) {
  struct {
    const char* arg;
    const char* tmpdir;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "/tmp/Lumetra"},
      {nullptr, "", "/tmp/Lumetra"},
      {nullptr, "/var/tmp/", "/var/tmp/Lumetra"},
      {nullptr, "/var/folders/ab/T/", "/var/folders/ab/T/Lumetra"},
      {nullptr, "//a/./b/../c//", "/a/c/Lumetra"},
      {nullptr, "rel/tmp/", "rel/tmp/Lumetra"},
      {"recordings/", "/ignored", "recordings/"},
      {"./x//y/", nullptr, "./x//y/"},
  };
  for (const auto& c : cases) {
    // The trace names the temporary directory of a failing case, or "(unset)" when it is null.
    EXPECT_EQ(common::RecordingDirectory(c.arg, c.tmpdir), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(CreateFolder, CreatesParentsAndAcceptsAnExistingDirectory) {
  auto root = std::filesystem::temp_directory_path() / ("create-folder-" + std::to_string(::getpid()));
  auto deep = root / "a" / "b" / "c";
  ASSERT_TRUE(common::CreateFolder(deep.string()));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(common::CreateFolder(deep.string()));
  std::filesystem::path file = root / "file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(common::CreateFolder((file / "sub").string()));
  EXPECT_FALSE(common::CreateFolder(file.string()));
  std::filesystem::remove_all(root);
}

}  // namespace
