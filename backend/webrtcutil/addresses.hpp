#pragma once

#include <string>
#include <vector>

namespace webrtcutil {

// The addresses ICE offers host candidates on: those of every interface that
// is up (as libnice would choose them: no loopback, no IPv6 link-local, no
// container or VM bridges), then 127.0.0.1 and (when loopback has it) ::1. The viewer runs on this
// machine, and a machine whose only interface is loopback must work too;
// libnice alone never offers loopback and would find nothing there.
std::vector<std::string> CandidateAddresses();

}  // namespace webrtcutil
