/*
 * Decodes strict, padded base64 through a 256-entry lookup table built at compile time. Each group
 * of four 6-bit symbols is packed into a 24-bit value that yields three bytes. CR and LF are
 * skipped wherever they appear, and padding finishes the last group and ends decoding.
 */
#include "backend/common/base64.hpp"

#include <array>
#include <cstdint>

#include "base/strings.hpp"

namespace common {
namespace {

// Every byte maps to -1 except the 64 alphabet characters, which map to their 6-bit value, so one
// lookup both validates and decodes.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto table = makeTable();

}  // namespace

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  // Three bytes per four input characters; line breaks only make this more than needed.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int have = 0;     // symbols in the current group
  int padding = 0;  // '=' seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a group that holds two or three symbols.
      if (have < 2) return base::fail(base::cat("illegal base64 data at input byte ", i));
      ++padding;
      ++have;
      if (have == 4) {
        // Two '=' leave one real byte, one '=' leaves two, and the group's lower bits are dropped.
        if (padding == 2) out.push_back(static_cast<char>(group >> 16 & 0xFF));
        if (padding == 1) {
          out.push_back(static_cast<char>(group >> 16 & 0xFF));
          out.push_back(static_cast<char>(group >> 8 & 0xFF));
        }
        // Nothing but line breaks may follow the padding.
        for (std::size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return base::fail(base::cat("illegal base64 data at input byte ", j));
        }
        return out;
      }
      continue;
    }
    // Any symbol after an '=' is rejected, so padding can only close the input.
    if (padding > 0) return base::fail(base::cat("illegal base64 data at input byte ", i));
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return base::fail(base::cat("illegal base64 data at input byte ", i));
    // Symbol k of a group lands at bit 18-6k: "TWFu" gives 19, 22, 5, 46, so the group is
    // 0x4D616E, the bytes "Man".
    group |= static_cast<std::uint32_t>(v) << (18 - 6 * have);
    if (++have == 4) {
      out.push_back(static_cast<char>(group >> 16 & 0xFF));
      out.push_back(static_cast<char>(group >> 8 & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      have = 0;
    }
  }
  // An unpadded partial group is reported at the input's end offset.
  if (have != 0) return base::fail(base::cat("illegal base64 data at input byte ", text.size()));
  return out;
}

}  // namespace common
