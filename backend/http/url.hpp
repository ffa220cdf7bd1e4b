#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

// URL handling with the rules browsers and Go-style HTTP servers agree on.
namespace http {

// Decodes %XX escapes of a request path ('+' stays '+'); malformed escapes fail.
base::Result<std::string> unescapePath(std::string_view raw);

// Escapes a path for a Location header: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, everything else becomes %XX.
std::string escapePath(std::string_view path);

// Lexical clean-up of a path: absolute, doubled slashes collapsed, "." and
// ".." resolved, a trailing slash kept ("" gives "/").
std::string cleanPath(std::string_view path);

// The request target split into its path and its raw query (without "?").
struct Target {
  std::string_view path;
  std::string_view rawQuery;
  bool hasQuestionMark = false;
};
Target splitTarget(std::string_view target);

// Parsed query: pairs in order. Pairs with a ';' in the key or with a malformed
// escape are skipped; '+' decodes to a space.
class Query {
 public:
  explicit Query(std::string_view rawQuery);
  // The first value of the key; empty when the key is absent.
  [[nodiscard]] std::string get(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace http
