#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Decodes one UTF-8 sequence at the start of s. Returns its code point and
// length, or length 1 with valid=false for a byte that does not start a
// well-formed sequence (overlong forms and surrogates included).
struct Rune {
  char32_t value;
  std::size_t length;
  bool valid;
};
Rune decodeRune(std::string_view s);

// The text with every byte of an ill-formed sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace common
