#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "backend/common/rtp.hpp"

namespace common {

// A UDP address: an IP address (IPv4 held in its IPv4-mapped form) or no IP,
// and a port kept exactly as given.
struct NetworkID {
  std::optional<std::array<std::uint8_t, 16>> IP;
  std::int64_t Port = 0;

  // "192.168.1.20:5000", "[2001:db8::1]:5000", or ":5000" without an IP.
  [[nodiscard]] std::string String() const;
};

// Parses the IP text (strict dotted decimal, or IPv6 text with an optional
// dotted tail); any other text, a zone suffix or an empty text gives no IP.
NetworkID NewNetworkID(std::string_view ip, std::int64_t port);

// Size of every buffer a datagram is read into; longer datagrams are cut.
inline constexpr std::size_t DATAGRAM_SIZE = 1500;
// Receive buffer requested for every camera socket.
inline constexpr int BUFFER_SIZE = 5000000;

// The failures a read can end with besides data.
bool IsTimeout(const base::Error& e);
bool IsClosed(const base::Error& e);

// A camera's UDP socket with its own I/O context. The connection's stream
// task runs the context (Run) and reads through the awaitable operations;
// Close may come from any thread, ends a pending read promptly with a
// closed-socket failure, and returns once the port is free again.
class UdpListener {
 public:
  UdpListener();
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Runs the task on the calling thread until it and everything it started
  // have finished.
  void Run(boost::asio::awaitable<void> task);

  // The read deadline applies to every later read until it is set again; a
  // read started after it has passed fails at once with a time-out.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearReadDeadline() { deadline_.reset(); }

  // Receives one datagram into the buffer (cut to its size). Datagrams are
  // taken from the socket in batches, one system call for all that are
  // waiting, and handed out one per call.
  boost::asio::awaitable<base::Result<std::size_t>> Receive(std::span<std::uint8_t> buffer);

  void Close();

  [[nodiscard]] boost::asio::io_context& Context() { return ioc_; }
  [[nodiscard]] std::string LocalAddress() const { return localAddress_; }

 private:
  friend base::Result<std::shared_ptr<UdpListener>> CreateUDPListener(const NetworkID& netID);
  void closeSocket();  // with mu_ held
  base::Error readError(base::Error cause) const;
  // Fills the batch from the socket without waiting; false with errno set
  // when nothing could be taken.
  bool fillBatch();

  struct Batch;
  std::unique_ptr<Batch> batch_;

  boost::asio::io_context ioc_{1};
  boost::asio::ip::udp::socket socket_{ioc_};
  boost::asio::steady_timer timer_{ioc_};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string localAddress_;
  unsigned immediateReads_ = 0;

  std::mutex mu_;
  std::condition_variable closedCv_;
  bool running_ = false;       // a thread is inside Run
  bool closeRequested_ = false;
  bool socketClosed_ = false;
};

// Opens a UDP socket bound to the address, with a receive buffer of
// BUFFER_SIZE bytes. A refused receive buffer is reported on standard output.
base::Result<std::shared_ptr<UdpListener>> CreateUDPListener(const NetworkID& netID);

// Reads one datagram into a new buffer without setting a deadline and parses
// it as RTP. The packet's spans refer into the returned buffer.
struct OwnedRtpPacket {
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  RtpPacket packet;
};
boost::asio::awaitable<base::Result<OwnedRtpPacket>> GetRTPPacket(UdpListener& conn);

// Discards datagrams until one with the RTP marker bit set, or until a read
// or a parse fails (the deadline last set still applies).
boost::asio::awaitable<void> WaitForNextFrame(UdpListener& conn);

}  // namespace common
