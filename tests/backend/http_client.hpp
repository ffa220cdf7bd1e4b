#pragma once

// A raw HTTP/1.1 test client against servers on loopback: requests are sent
// byte for byte and answers read whole, so tests can compare exact bytes.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

namespace testutil {

struct Answer {
  std::string raw;  // every byte received
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response;  // parsed, if any
  [[nodiscard]] int status() const { return response ? static_cast<int>(response->result_int()) : 0; }
  [[nodiscard]] std::string header(std::string_view name) const {
    if (!response) return {};
    auto it = response->find(name);
    return it == response->end() ? std::string() : std::string(it->value());
  }
  [[nodiscard]] bool hasHeader(std::string_view name) const { return response && response->find(name) != response->end(); }
  [[nodiscard]] const std::string& body() const { return response->body(); }
};

inline boost::asio::ip::tcp::socket connectTo(boost::asio::io_context& ioc, std::uint16_t port) {
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends the request bytes and reads until the server closes the connection.
inline Answer exchangeRaw(std::uint16_t port, const std::string& request) {
  boost::asio::io_context ioc;
  auto s = connectTo(ioc, port);
  boost::asio::write(s, boost::asio::buffer(request));
  Answer a;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    a.raw.append(buf, n);
    if (ec) break;
  }
  if (!a.raw.empty()) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(a.raw), ec);
    if (!ec && !p.is_done()) p.put_eof(ec);
    if (!ec || p.is_header_done()) a.response = p.release();
  }
  return a;
}

// A request with the given method, target, extra header lines ("Name: value\r\n")
// and body; the connection is closed after the answer.
inline std::string request(std::string_view method, std::string_view target, std::string_view headers = {},
                           std::string_view body = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  r.append(headers);
  if (!body.empty() || method == "POST") r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

}  // namespace testutil
