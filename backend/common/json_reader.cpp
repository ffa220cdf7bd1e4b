/*
 * Turns parsed JSON values into the string, integer and boolean fields of request records, and
 * compares member names for the record templates of the header. A null value leaves every target
 * unchanged, and a value of the wrong type fails without touching it.
 */
#include "backend/common/json_reader.hpp"

#include <boost/json/parse.hpp>
#include <cctype>
#include <limits>

namespace common::json {

// Walks name one character at a time. An ASCII byte of key must equal the lowered name character.
// A non-ASCII rune of key matches only as U+212A against k or U+017F against s, and advances k by
// its encoded length. The key must be used up exactly, so "Sizes" does not match "Size".
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char n : name) {
    auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(n)));
    if (k >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (std::tolower(c) != lower) return false;
      ++k;
      continue;
    }
    Rune r = decodeRune(key.substr(k));
    if (!r.valid) return false;
    if (!((r.value == 0x212A && lower == 'k') || (r.value == 0x017F && lower == 's'))) return false;
    k += r.length;
  }
  return k == key.size();
}

base::Status assign(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail("json: cannot unmarshal into a string");
  const auto& s = v.get_string();
  out = toValidUtf8(std::string_view(s.data(), s.size()));
  return {};
}

base::Status assign(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // A uint64 fits only up to the int64 maximum, so 2^63 and above fail instead of wrapping to a
  // negative number.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return base::fail("json: cannot unmarshal into an integer");
}

base::Status assign(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return base::fail("json: cannot unmarshal into a boolean");
  out = v.get_bool();
  return {};
}

base::Result<boost::json::value> parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD when a string is taken
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec, {}, opt);
  if (ec) return base::fail(base::cat("json: ", ec.message()));
  return v;
}

}  // namespace common::json
