#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace common {

// Strict standard base64 (RFC 4648 section 4): padded to a multiple of four,
// standard alphabet only; CR and LF anywhere are skipped. Bits left over in
// the last group are ignored.
base::Result<std::string> decodeBase64(std::string_view text);

}  // namespace common
