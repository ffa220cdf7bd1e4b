#include "backend/webrtcutil/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace webrtcutil {
namespace {

// Interfaces libnice also leaves out by default: addresses of containers and
// virtual machines that a viewer on this machine never needs.
bool ignoredInterface(std::string_view name) {
  constexpr std::array<std::string_view, 4> prefixes = {"docker", "veth", "virbr", "vnet"};
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

std::vector<std::string> CandidateAddresses() {
  std::vector<std::string> out;
  bool haveIpv6Loopback = false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0) continue;
      if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) {
        haveIpv6Loopback = haveIpv6Loopback || ifa->ifa_addr->sa_family == AF_INET6;
        continue;
      }
      if (ignoredInterface(ifa->ifa_name)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (ifa->ifa_addr->sa_family == AF_INET) {
        sockaddr_in sin{};
        std::copy_n(reinterpret_cast<const char*>(ifa->ifa_addr), sizeof sin, reinterpret_cast<char*>(&sin));
        if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) continue;
      } else if (ifa->ifa_addr->sa_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::copy_n(reinterpret_cast<const char*>(ifa->ifa_addr), sizeof sin6, reinterpret_cast<char*>(&sin6));
        // A link-local address is useless without its scope, and libnice skips it too.
        if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr)) continue;
        if (inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text) == nullptr) continue;
      } else {
        continue;
      }
      std::string addr(text);
      if (addr.starts_with("127.")) continue;
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
    freeifaddrs(list);
  }
  out.emplace_back("127.0.0.1");
  // Without IPv6 on the machine ::1 cannot be bound, and offering it is pointless.
  if (haveIpv6Loopback) out.emplace_back("::1");
  return out;
}

}  // namespace webrtcutil
