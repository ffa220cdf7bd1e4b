/*
 * Encodes bytes as standard padded base64 for the tests: each full 3-byte group becomes four
 * alphabet characters, and one or two trailing bytes are padded out with '='.
 */
#pragma once

#include <string>
#include <string_view>

namespace testutil {

inline std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  // One leftover byte yields two characters and "==", for example "M" gives "TQ==". Two leftover
  // bytes yield three characters and a single "=".
  if (in.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += {a[v >> 18], a[v >> 12 & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

}  // namespace testutil
