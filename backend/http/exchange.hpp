#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "backend/http/url.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

using Status = bhttp::status;
using Field = bhttp::field;
using Response = bhttp::response<bhttp::string_body>;

// A header line of an answer. (Answers take headers as separate arguments:
// braced lists inside co_await expressions trip a GCC 12 coroutine bug.)
struct Header {
  std::string_view name;
  std::string_view value;
};

// One request and its answer. A handler answers exactly once: with respond(),
// with beginStream() followed by writeChunk() calls (an open-ended body), or
// with abort(), which closes the connection without sending anything.
class Exchange {
 public:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::string path);

  [[nodiscard]] bhttp::verb method() const { return header().method(); }
  [[nodiscard]] std::string_view target() const { return header().target(); }
  // The decoded request path (without the query).
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string_view rawQuery() const { return splitTarget(target()).rawQuery; }
  [[nodiscard]] std::string_view header(Field f) const;
  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(Field f) const;

  // Reads the whole request body (no size limit).
  asio::awaitable<base::Result<std::string>> readBody();

  // Adds a header to whatever answer this request gets (the CORS filter's).
  void setHeader(Field f, std::string_view value);

  // Sends a complete answer. Failures to write are not reported: the
  // connection is then closed.
  template <class... H>
  asio::awaitable<void> respond(Status status, std::string body, const H&... headers) {
    Response res = makeResponse(status, std::move(body));
    (res.set(headers.name, headers.value), ...);
    return send(std::move(res));
  }
  asio::awaitable<void> respond(Status status) { return respond(status, std::string()); }
  // Plain-text error answer: text/plain, nosniff, the message and a line feed.
  asio::awaitable<void> respondText(Status status, std::string_view message);

  // Sends the status line and headers of an open-ended body at once.
  template <class... H>
  asio::awaitable<base::Status> beginStream(Status status, const H&... headers) {
    bhttp::response<bhttp::empty_body> res{status, 11};
    for (const auto& f : extra_) res.set(f.name_string(), f.value());
    (res.set(headers.name, headers.value), ...);
    return sendStreamHeader(std::move(res));
  }
  // Sends the given buffers as one piece of the open-ended body.
  asio::awaitable<base::Status> writeChunk(std::span<const asio::const_buffer> pieces);

  // Ends an open-ended body (the chunked encoding's last chunk).
  asio::awaitable<void> endStream();

  // Closes the client's connection without an answer.
  void abort();

  [[nodiscard]] bool answered() const { return answered_; }
  [[nodiscard]] bool keepAlive() const;
  [[nodiscard]] beast::tcp_stream& stream() { return stream_; }

 private:
  [[nodiscard]] const bhttp::request_header<>& header() const { return parser_.get().base(); }
  asio::awaitable<void> sendContinueIfExpected();
  Response makeResponse(Status status, std::string body) const;
  asio::awaitable<void> send(Response res);
  asio::awaitable<base::Status> sendStreamHeader(bhttp::response<bhttp::empty_body> res);

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::string path_;
  bhttp::fields extra_;
  bool answered_ = false;
  bool aborted_ = false;
  bool streamed_ = false;
  bool failed_ = false;
};

}  // namespace http
