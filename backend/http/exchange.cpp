/*
 * Carries out one request and its answer over a stream, buffer and parser that the server session
 * owns and lends by reference. The request header is parsed before construction; readBody finishes
 * the body on demand, first sending 100 Continue if the client waits for it. Complete answers go
 * through send, which merges the headers added with setHeader; open-ended ones go through
 * sendStreamHeader, writeChunk and endStream. The flags answered_, aborted_, streamed_ and failed_
 * record what happened, so the session can ask keepAlive whether the connection may carry another
 * request.
 */
#include "backend/http/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <vector>

namespace http {
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::string path)
    : stream_(stream), buffer_(buffer), parser_(parser), path_(std::move(path)) {}

std::string_view Exchange::header(Field f) const {
  auto it = header().find(f);
  return it == header().end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Exchange::header(std::string_view name) const {
  auto it = header().find(name);
  return it == header().end() ? std::string_view() : std::string_view(it->value());
}

bool Exchange::hasHeader(Field f) const { return header().find(f) != header().end(); }

bool Exchange::keepAlive() const {
  // A streamed, aborted or failed exchange leaves the connection in an unknown state, so only a
  // clean answer to a client that asked for keep-alive lets the session read the next request.
  return !aborted_ && !streamed_ && !failed_ && parser_.get().keep_alive();
}

asio::awaitable<void> Exchange::sendContinueIfExpected() {
  // Once the body has been fully read there is nothing left to invite, so a second readBody call
  // sends no second interim line.
  if (parser_.is_done()) co_return;
  // Compared without regard to case; any other Expect value gets no interim answer.
  if (!beast::iequals(header(Field::expect), "100-continue")) co_return;
  static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await asio::async_write(stream_, asio::buffer(cont), tuple_awaitable);
}

asio::awaitable<base::Result<std::string>> Exchange::readBody() {
  co_await sendContinueIfExpected();
  if (!parser_.is_done()) {
    // A failed read marks the exchange, so keepAlive closes the connection instead of parsing
    // leftover body bytes as the next request.
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, tuple_awaitable);
    if (ec) {
      failed_ = true;
      co_return base::fail(base::Error::system(ec));
    }
  }
  co_return std::move(parser_.get().body());
}

void Exchange::setHeader(Field f, std::string_view value) { extra_.set(f, value); }

Response Exchange::makeResponse(Status status, std::string body) const {
  Response res{status, 11};
  for (const auto& f : extra_) res.set(f.name_string(), f.value());
  res.body() = std::move(body);
  return res;
}

asio::awaitable<void> Exchange::send(Response res) {
  answered_ = true;
  // Content-Length comes from the body, so a HEAD answer reports the length the GET would have.
  res.prepare_payload();
  res.keep_alive(keepAlive());
  if (method() == bhttp::verb::head) {
    // A HEAD answer announces the body's length but carries no body.
    bhttp::response_serializer<bhttp::string_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
    if (ec) failed_ = true;
    co_return;
  }
  auto [ec, n] = co_await bhttp::async_write(stream_, res, tuple_awaitable);
  if (ec) failed_ = true;
}

asio::awaitable<void> Exchange::respondText(Status status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  co_await respond(status, std::move(body), Header{"Content-Type", "text/plain; charset=utf-8"},
                   Header{"X-Content-Type-Options", "nosniff"});
}

asio::awaitable<base::Status> Exchange::sendStreamHeader(bhttp::response<bhttp::empty_body> res) {
  answered_ = true;
  streamed_ = true;
  // Chunked encoding lets the body run without a known length; streamed_ then keeps the connection
  // from being reused.
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
  if (ec) co_return base::fail(base::Error::system(ec));
  co_return base::Status{};
}

asio::awaitable<base::Status> Exchange::writeChunk(std::span<const asio::const_buffer> pieces) {
  // The caller's pieces go out as they are, without a copy of the list, and
  // straight on the socket: no time-outs are set on the stream, so its
  // per-write bookkeeping would only cost time on every part of a live view.
  auto [ec, n] = co_await asio::async_write(stream_.socket(), bhttp::make_chunk(pieces), tuple_awaitable);
  if (ec) co_return base::fail(base::Error::system(ec));
  co_return base::Status{};
}

asio::awaitable<void> Exchange::endStream() {
  // A write error is dropped here; streamed_ already makes keepAlive false, so the session closes
  // the connection anyway.
  co_await asio::async_write(stream_, bhttp::make_chunk_last(), tuple_awaitable);
}

void Exchange::abort() {
  aborted_ = true;
  // Marked answered so the session does not abort again; errors from shutdown and close are
  // discarded because the connection is being dropped either way.
  answered_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

}  // namespace http
