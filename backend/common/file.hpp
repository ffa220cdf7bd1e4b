#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace common {

// Lexical clean-up of a file path: doubled slashes collapsed, "." removed,
// ".." resolved where it can be, no trailing slash; relative paths stay
// relative and an empty result is ".".
std::string cleanFilePath(std::string_view path);

// The two paths joined by one slash and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates the directory and any missing parents with permission bits 0777,
// subject to the file-creation mask. An existing directory is success.
base::Status CreateFolder(const std::string& path);

}  // namespace common

namespace common {

// The recording directory: the first command-line argument exactly as
// written, else TMPDIR (or /tmp when unset or empty) joined with "Lumetra".
std::string RecordingDirectory(const char* firstArgument, const char* tmpdir);

}  // namespace common
