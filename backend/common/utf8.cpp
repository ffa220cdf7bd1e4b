/*
 * Copies well-formed UTF-8 sequences unchanged and turns every other byte into U+FFFD. decodeRune
 * alone decides validity, and toValidUtf8 walks the input by the length it reports.
 */
#include "backend/common/utf8.hpp"

namespace common {

Rune decodeRune(std::string_view s) {
  const Rune bad{0xFFFD, 1, false};
  if (s.empty()) return bad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Rejects overlong three-byte forms (E0 80 80 decodes to 0, below 0x800) and the UTF-16
    // surrogate range.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4, true};
  }
  return bad;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // An invalid rune always has length 1, so E2 82 41 becomes two U+FFFD followed by A.
    s.remove_prefix(r.length);
  }
  return out;
}

}  // namespace common
