/*
 * Helpers that send hand-built RTP datagrams to 127.0.0.1. UdpSender owns one unbound UDP socket
 * and sends each byte vector to a given loopback port. freeUdpPort lets the kernel pick a port,
 * reads it back and releases it. rtpPacket lays out the 12-byte RTP header ahead of a payload.
 */
#pragma once

// Sending test datagrams to loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testutil {

class UdpSender {
 public:
  // Throws if the socket cannot be created, so a constructed sender holds an open descriptor.
  // Copying is deleted so that only one object closes it.
  UdpSender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
  }
  ~UdpSender() { close(fd_); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  void send(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// A free UDP port on 127.0.0.1 (bound and released).
inline std::uint16_t freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel chooses a port; getsockname then reads the chosen
  // port back into the same struct.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A minimal RTP packet: version 2, the given header fields, then the payload.
inline std::vector<std::uint8_t> rtpPacket(std::uint8_t payloadType, std::uint16_t seq, std::uint32_t ssrc,
                                           bool marker = false, std::uint32_t timestamp = 0,
                                           std::vector<std::uint8_t> payload = {1, 2, 3, 4}) {
  std::vector<std::uint8_t> p(12 + payload.size());
  // 0x80 is version 2 with no padding, no extension and no CSRCs, so the header is exactly 12
  // bytes.
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payloadType);
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) {
    // Timestamp and SSRC are written big-endian: for i = 0 the shift is 24, so a timestamp of
    // 0x01020304 puts 0x01 in byte 4 and 0x04 in byte 7.
    p[static_cast<size_t>(4 + i)] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    p[static_cast<size_t>(8 + i)] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), p.begin() + 12);
  return p;
}

}  // namespace testutil
