/*
 * Lexical path handling: cleanFilePath splits a path on slashes, drops empty and "." elements and
 * cancels each ".." against the element before it. joinPath and RecordingDirectory build on it,
 * and CreateFolder makes directories through std::filesystem.
 */
#include "backend/common/file.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace common {

std::string cleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // ".." that climb above a relative start
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leadingDotDots; ++i) {
    // Checking the last character avoids doubling the slash after the root "/".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += "..";
  }
  for (auto part : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  // "a/.." leaves nothing behind, so it cleans to ".".
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // An empty dir cleans name alone rather than rooting it as "/name".
  if (dir.empty()) return cleanFilePath(name);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanFilePath(joined);
}

base::Status CreateFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail(base::Error::wrap("mkdir " + path, base::Error::system(ec)));
  // A path that exists but is not a directory becomes a not-a-directory failure, not success.
  if (!std::filesystem::is_directory(path, ec)) {
    return base::fail(base::Error::wrap("mkdir " + path, base::Error::system(std::make_error_code(std::errc::not_a_directory))));
  }
  return {};
}

}  // namespace common

namespace common {

std::string RecordingDirectory(const char* firstArgument, const char* tmpdir) {
  if (firstArgument != nullptr) return firstArgument;
  // An empty TMPDIR counts as unset.
  std::string_view tmp = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  return joinPath(tmp, "Lumetra");
}

}  // namespace common
