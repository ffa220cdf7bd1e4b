#pragma once

#include <sys/socket.h>

#include <string>

#include "base/error.hpp"

namespace camsim {

// Parses "HOST:PORT" ("[::1]:PORT" for IPv6) with a numeric host, and
// refuses every address outside 127.0.0.0/8 and ::1: the simulator must
// never send RTP onto a real network.
base::Result<sockaddr_storage> LoopbackDestination(const std::string& dest);

}  // namespace camsim
