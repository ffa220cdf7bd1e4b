/*
 * Receives UDP datagrams for one listener driven by its own io_context. CreateUDPListener opens,
 * binds and sizes the socket, and Run drives one coroutine on that context until it has no more
 * work. Receive hands out datagrams from a batch read without blocking, and waits for readability
 * only when the socket is drained. Close may be called from any thread and blocks until the socket
 * is closed on the context's thread. Addresses are kept as 16 bytes, with IPv4 mapped into IPv6,
 * and GetRTPPacket and WaitForNextFrame parse what arrives as RTP.
 */
#include "backend/common/udp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace common {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::array<std::uint8_t, 12> v4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The first 12 bytes match the ::ffff:0:0/96 prefix that marks an IPv4 address.
bool isV4Mapped(const std::array<std::uint8_t, 16>& ip) { return std::equal(v4InV6Prefix.begin(), v4InV6Prefix.end(), ip.begin()); }

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written as "::".
std::string formatIPv6(const std::array<std::uint8_t, 16>& ip) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[static_cast<size_t>(i)] = static_cast<unsigned>(ip[static_cast<size_t>(2 * i)] << 8 | ip[static_cast<size_t>(2 * i + 1)]);
  int bestStart = -1, bestLen = 0;
  // Finds the longest run of zero groups. The strict comparison keeps the first of equal runs, and
  // single zero groups are never shortened. For example, 2001:db8:0:0:1:0:0:1 has two runs of
  // length 2, and the first one becomes "::".
  for (int i = 0; i < 8;) {
    if (g[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run. The next group needs no colon because out already ends with
      // ':'.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    unsigned v = g[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 15;
      // Leading zero nibbles are dropped, but the last nibble is always written, so a zero group
      // prints "0" and 0x0db8 prints "db8".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(hex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

base::Error timeoutError() { return base::Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }
base::Error closedError() {
  return base::Error("use of closed network connection", std::make_error_code(std::errc::bad_file_descriptor));
}

}  // namespace

std::string NetworkID::String() const {
  std::string host;
  if (IP) {
    // With no IP the result is only ":" and the port, for example ":5004".
    if (isV4Mapped(*IP)) {
      host = base::cat(int{(*IP)[12]}, '.', int{(*IP)[13]}, '.', int{(*IP)[14]}, '.', int{(*IP)[15]});
    } else {
      host = "[" + formatIPv6(*IP) + "]";
    }
  }
  return base::cat(host, ':', Port);
}

NetworkID NewNetworkID(std::string_view ip, std::int64_t port) {
  NetworkID id;
  id.Port = port;
  std::string text(ip);
  // An embedded NUL would cut c_str() short for inet_pton, so such text leaves the IP unset.
  if (text.find('\0') != std::string::npos) return id;
  std::array<std::uint8_t, 16> bytes{};
  in_addr v4{};
  if (text.find(':') == std::string::npos) {
    // inet_pton takes exactly four dotted decimal parts and refuses leading zeros.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      std::copy(v4InV6Prefix.begin(), v4InV6Prefix.end(), bytes.begin());
      std::memcpy(bytes.data() + 12, &v4, 4);
      id.IP = bytes;
    }
    return id;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    id.IP = bytes;
  }
  return id;
}

bool IsTimeout(const base::Error& e) { return e.is(std::errc::timed_out); }
bool IsClosed(const base::Error& e) { return e.is(std::errc::bad_file_descriptor); }

#if !defined(__linux__)
namespace {
// Has the same fields as Linux's mmsghdr, so Batch and fillBatch use one layout on both platforms.
// Only msgs[0] is filled here.
struct mmsghdr {
  msghdr msg_hdr;
  unsigned msg_len;
};
}  // namespace
#endif

// Datagrams already taken from the socket, each cut to DATAGRAM_SIZE bytes
// as a single receive would cut it.
struct UdpListener::Batch {
  static constexpr unsigned kSlots = 64;
  std::array<std::array<std::uint8_t, DATAGRAM_SIZE>, kSlots> slots;
  std::array<iovec, kSlots> iov;
  std::array<mmsghdr, kSlots> msgs;
  unsigned next = 0;   // the next datagram to hand out
  unsigned count = 0;  // datagrams in the batch

  // Each message points at its own slot through its own iovec, and no sender address is asked for.
  // These pointers aim into the Batch itself, so it lives behind a unique_ptr and is never moved.
  Batch() {
    for (unsigned i = 0; i < kSlots; ++i) {
      iov[i] = {slots[i].data(), slots[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

UdpListener::UdpListener() : batch_(std::make_unique<Batch>()) {}

UdpListener::~UdpListener() {
  boost::system::error_code ec;
  socket_.close(ec);
}

base::Error UdpListener::readError(base::Error cause) const {
  return base::Error::wrap("read udp " + localAddress_, std::move(cause));
}

// running_ is set under mu_ so that Close knows whether it must post to this context's thread.
void UdpListener::Run(asio::awaitable<void> task) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  asio::co_spawn(ioc_, std::move(task), asio::detached);
  ioc_.run();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // A close posted while run() was returning is still waiting to be done.
  ioc_.restart();
  ioc_.poll();
}

// Called with mu_ held. Cancelling the timer wakes a Receive that is waiting with a deadline, and
// the flag with notify_all releases every thread waiting in Close.
void UdpListener::closeSocket() {
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
  socketClosed_ = true;
  closedCv_.notify_all();
}

void UdpListener::Close() {
  std::unique_lock lock(mu_);
  if (!closeRequested_) {
    closeRequested_ = true;
    // When the context is not running, or this is already its thread, the socket is closed here.
    // Posting from the context's own thread would leave the wait below blocking the only thread
    // that could run the post.
    if (!running_ || ioc_.get_executor().running_in_this_thread()) {
      closeSocket();
    } else {
      // The socket belongs to the thread that runs its context: ask it.
      asio::post(ioc_, [this] {
        std::lock_guard inner(mu_);
        closeSocket();
      });
    }
  }
  // Every call waits, including repeated ones, and all of them return once the socket is closed.
  closedCv_.wait(lock, [this] { return socketClosed_; });
}

bool UdpListener::fillBatch() {
  Batch& b = *batch_;
  for (;;) {
#if defined(__linux__)
    // Without blocking, takes up to 64 datagrams at once. Each msg_len receives the size of its
    // datagram.
    int n = ::recvmmsg(socket_.native_handle(), b.msgs.data(), Batch::kSlots, MSG_DONTWAIT, nullptr);
#else
    // No recvmmsg here (macOS): one datagram per call.
    ssize_t got = ::recvmsg(socket_.native_handle(), &b.msgs[0].msg_hdr, MSG_DONTWAIT);
    if (got >= 0) b.msgs[0].msg_len = static_cast<unsigned>(got);
    int n = got >= 0 ? 1 : -1;
#endif
    if (n > 0) {
      b.next = 0;
      b.count = static_cast<unsigned>(n);
      return true;
    }
    // EINTR retries the read. A zero count is turned into EAGAIN so that Receive waits instead of
    // reporting an error.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EAGAIN;
    return false;
  }
}

asio::awaitable<base::Result<std::size_t>> UdpListener::Receive(std::span<std::uint8_t> buffer) {
  using namespace asio::experimental::awaitable_operators;
  Batch& b = *batch_;
  for (;;) {
    if (!socket_.is_open()) co_return base::fail(readError(closedError()));
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) co_return base::fail(readError(timeoutError()));
    if (b.next < b.count || fillBatch()) {
      const unsigned i = b.next++;
      // The slot already holds at most DATAGRAM_SIZE bytes. The copy is cut further to the
      // caller's buffer.
      const std::size_t n = std::min<std::size_t>(b.msgs[i].msg_len, buffer.size());
      std::memcpy(buffer.data(), b.slots[i].data(), n);
      // Under a steady flood no read ever waits; let the timers on this
      // context (bit-rate sampler, janitor) run now and then.
      if (++immediateReads_ % 32 == 0) co_await asio::post(ioc_, asio::use_awaitable);
      co_return n;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      // A read that fails because Close ran is reported as a closed connection, not as the raw
      // errno.
      if (!socket_.is_open()) co_return base::fail(readError(closedError()));
      co_return base::fail(readError(base::Error::fromErrno(err)));
    }
    if (deadline_) {
      timer_.expires_at(*deadline_);
      // The wait ends on readiness or on the deadline, whichever comes first. Its result is
      // ignored because the loop checks the socket state and the deadline again at the top.
      co_await (socket_.async_wait(udp::socket::wait_read, tuple_awaitable) || timer_.async_wait(tuple_awaitable));
    } else {
      co_await socket_.async_wait(udp::socket::wait_read, tuple_awaitable);
    }
  }
}

base::Result<std::shared_ptr<UdpListener>> CreateUDPListener(const NetworkID& netID) {
  auto listener = std::make_shared<UdpListener>();
  if (netID.Port < 0 || netID.Port > 65535) {
    return base::fail(base::cat("listen udp ", netID.String(), ": address ", netID.Port, ": invalid port"));
  }
  const auto port = static_cast<std::uint16_t>(netID.Port);
  udp::endpoint endpoint;
  // With no IP the listener binds the IPv6 wildcard with v6_only turned off, so it takes both
  // families. It falls back to the IPv4 wildcard when an IPv6 socket cannot be opened.
  if (!netID.IP) {
    endpoint = udp::endpoint(asio::ip::address_v6::any(), port);
  } else if (isV4Mapped(*netID.IP)) {
    asio::ip::address_v4::bytes_type b{(*netID.IP)[12], (*netID.IP)[13], (*netID.IP)[14], (*netID.IP)[15]};
    endpoint = udp::endpoint(asio::ip::address_v4(b), port);
  } else {
    endpoint = udp::endpoint(asio::ip::address_v6(*netID.IP), port);
  }
  auto& s = listener->socket_;
  boost::system::error_code ec;
  s.open(endpoint.protocol(), ec);
  if (ec && !netID.IP) {
    // No IPv6 on this machine: every local IPv4 address instead.
    endpoint = udp::endpoint(asio::ip::address_v4::any(), port);
    ec.clear();
    s.open(endpoint.protocol(), ec);
  }
  auto fail = [&](const char* what, const boost::system::error_code& e) {
    return base::fail(base::Error::wrap(base::cat("listen udp ", netID.String(), ": ", what), base::Error::system(e)));
  };
  if (ec) return fail("socket", ec);
  if (endpoint.address().is_v6() && !netID.IP) s.set_option(asio::ip::v6_only(false), ec);
  if (s.bind(endpoint, ec); ec) return fail("bind", ec);
  s.non_blocking(true, ec);
  if (ec) return fail("set non-blocking", ec);

  // SO_RCVBUFFORCE is tried first and SO_RCVBUF second. If both fail, the socket is closed and the
  // listener is not created.
  int size = BUFFER_SIZE;
  int rc = -1;
#ifdef SO_RCVBUFFORCE
  // Beyond the system's default cap where the process may do so.
  rc = setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
#endif
  if (rc != 0) rc = setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (rc != 0) {
    auto err = base::Error::fromErrno(errno);
    base::log::out("Error setting receive buffer size: " + err.text());
    s.close(ec);
    return base::fail(err);
  }
  auto local = s.local_endpoint(ec);
  // This text names the listener in read errors. When the local endpoint is available it shows the
  // actual port, which a bind to port 0 chooses. Otherwise it falls back to the requested ID.
  listener->localAddress_ = ec ? netID.String() : base::cat(local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string(), ':', local.port());
  return listener;
}

asio::awaitable<base::Result<OwnedRtpPacket>> GetRTPPacket(UdpListener& conn) {
  // Each packet gets a fresh buffer held by the shared_ptr, so the packet's spans stay valid as
  // long as the OwnedRtpPacket does.
  OwnedRtpPacket out{std::make_shared<std::vector<std::uint8_t>>(DATAGRAM_SIZE), {}};
  auto n = co_await conn.Receive(*out.buffer);
  if (!n) co_return base::fail(n.error());
  auto p = ParseRtp(std::span<const std::uint8_t>(out.buffer->data(), *n));
  if (!p) co_return base::fail(p.error());
  out.packet = *p;
  co_return out;
}

// Discards datagrams until one carries the marker bit, fails to parse, or the receive fails. In
// every case it returns without saying which.
asio::awaitable<void> WaitForNextFrame(UdpListener& conn) {
  std::array<std::uint8_t, DATAGRAM_SIZE> buffer;
  for (;;) {
    auto n = co_await conn.Receive(buffer);
    if (!n) co_return;
    auto p = ParseRtp(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!p || p->marker) co_return;
  }
}

}  // namespace common
