/*
 * Parses and rewrites the URL parts of request targets: percent-decoding, path escaping, lexical
 * path cleaning, target splitting and query parsing. splitTarget yields the raw path and query;
 * the session decodes the path with unescapePath, the router compares it with cleanPath and
 * escapes the clean form for a Location, and Query decodes form-style pairs from the raw query.
 */
#include "backend/http/url.hpp"

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rejects a '%' not followed by two hex digits, so "%4" or "%g1" fails the whole string; a decoded
// byte may be any value, including NUL or '/'.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%2F" gives 2*16+15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Letters, digits, "-_.~" and the punctuation listed below stay literal; every other byte,
// including '%', '?', '#' and space, is escaped by escapePath.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::string> unescapePath(std::string_view raw) {
  auto decoded = unescape(raw, false);
  if (!decoded) return base::fail("invalid URL escape in path");
  return std::move(*decoded);
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Upper-case hex of each byte: a space (0x20) becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // A relative path is treated as rooted, so ".." can never climb above "/".
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // Remembered before cleaning, so "/a/b/" stays "/a/b/" and "/a/./" becomes "/a/".
  const bool trailingSlash = in.back() == '/';

  // Resolve the elements of an absolute path lexically.
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  // When every element cancels out, as in "/a/..", the result is "/" with no doubled trailing
  // slash.
  if (out.empty()) return "/";
  if (trailingSlash) out.push_back('/');
  return out;
}

Target splitTarget(std::string_view target) {
  // An absolute-form target ("http://host/path") names its path after the authority.
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
  }
  Target t;
  size_t q = target.find('?');
  t.path = target.substr(0, q);
  if (q != std::string_view::npos) {
    t.rawQuery = target.substr(q + 1);
    t.hasQuestionMark = true;
  }
  return t;
}

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair containing ';' is dropped whole, as is one whose key or value fails to decode:
    // "a=1;b=2&c=3" keeps only c.
    if (pair.find(';') != std::string_view::npos) continue;
    if (pair.empty()) continue;
    // A key without '=' gets an empty value, so for the query "k" has("k") is true.
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

// The first match wins for a repeated key; a missing key and an empty value both give an empty
// string, which only has() tells apart.
std::string Query::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool Query::has(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace http
