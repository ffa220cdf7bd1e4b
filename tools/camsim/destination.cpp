/*
 * Turns a HOST:PORT string into a socket address, and accepts only a numeric loopback host. The
 * port is split off at the last colon, so IPv6 literals keep their own colons. Square brackets are
 * stripped before parsing.
 */
#include "tools/camsim/destination.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace camsim {

base::Result<sockaddr_storage> LoopbackDestination(const std::string& dest) {
  const auto colon = dest.rfind(':');
  if (colon == std::string::npos) return base::fail("destination must be HOST:PORT");
  std::string host = dest.substr(0, colon);
  const std::string port = dest.substr(colon + 1);
  unsigned long portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The whole port text must be digits, so an empty port or "80x" fails, and so do 0 and anything
  // above 65535.
  if (ec != std::errc() || end != port.data() + port.size() || portNumber == 0 || portNumber > 65535) {
    return base::fail("destination port must be 1-65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage addr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
      return base::fail("refusing to send to " + host + ": not a loopback address");
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(portNumber));
    return addr;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      return base::fail("refusing to send to " + host + ": not a loopback address");
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    return addr;
  }
  return base::fail("destination host must be a numeric loopback address, not " + host);
}

}  // namespace camsim
