/*
 * Accepts TCP connections and serves HTTP/1.1 on each in a detached coroutine on its own strand.
 * The accept loop runs on the acceptor's strand, backs off on resource errors and reports any
 * other error through the start callback; stop closes the acceptor on that strand, which ends the
 * loop. Each session reads a header, decodes the path, wraps the parser in an Exchange and runs
 * the shared handler, repeating while the exchange allows keep-alive and draining any unread body
 * first. No time-outs are set on connections.
 */
#include "backend/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>

namespace http {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// Writes a fixed 400 that announces the close straight to the stream; the write result is ignored
// because the connection is closed right after.
asio::awaitable<void> sendBadRequest(beast::tcp_stream& stream) {
  static constexpr std::string_view answer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  co_await asio::async_write(stream, asio::buffer(answer), tuple_awaitable);
}

// Errors meaning the client went away or the read was cancelled; they end the session quietly,
// without a 400.
bool isPeerGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Handler> handler) {
  beast::error_code ignored;
  // Disables Nagle's algorithm so short answers and small chunks of a live view go out at once; a
  // failure to set it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request; the buffer lives across requests because it may already
    // hold bytes of the next pipelined request.
    Exchange::Parser parser;
    // No body limit, to match readBody's unbounded read; headers are capped at 1 MiB (1 << 20
    // bytes), and a larger header fails the read and gets a 400.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      if (!isPeerGone(ec)) co_await sendBadRequest(stream);
      break;
    }
    Target target = splitTarget(parser.get().target());
    auto path = unescapePath(target.path);
    if (!path) {
      // A malformed percent escape in the path, such as "/a%2" or "/%zz", gets a 400 and ends the
      // connection.
      co_await sendBadRequest(stream);
      break;
    }
    Exchange ex(stream, buffer, parser, std::move(*path));
    co_await (*handler)(ex);
    // A handler that returned without answering has the connection closed, so the client is not
    // left waiting.
    if (!ex.answered()) ex.abort();
    if (!ex.keepAlive()) break;
    // Read what the handler left of the body, so the next request starts clean.
    if (!parser.is_done() && !(co_await ex.readBody())) break;
  }
  // Half-closing the send side first lets the client see the end of the stream before the socket
  // closes.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Accept errors worth retrying after a pause; any other error ends the loop.
bool isTemporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

}  // namespace

// Several threads run the context; the acceptor's strand keeps the accept
// loop and a stop() from touching the acceptor at the same time.
Server::Server(asio::io_context& ioc, Handler handler)
    : ioc_(ioc), acceptor_(asio::make_strand(ioc)), handler_(std::make_shared<const Handler>(std::move(handler))) {}

base::Result<std::shared_ptr<Server>> Server::listen(asio::io_context& ioc, const tcp::endpoint& endpoint,
                                                     Handler handler) {
  // The constructor is private, so make_shared cannot reach it and new is wrapped directly.
  std::shared_ptr<Server> server(new Server(ioc, std::move(handler)));
  beast::error_code ec;
  auto& a = server->acceptor_;
  if (a.open(endpoint.protocol(), ec); ec) return base::fail(base::Error::wrap("socket", base::Error::system(ec)));
  // reuse_address lets a restarted server bind a port still held in TIME_WAIT; a failure to set it
  // is ignored.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(endpoint, ec); ec) return base::fail(base::Error::wrap("bind", base::Error::system(ec)));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::fail(base::Error::wrap("listen", base::Error::system(ec)));
  }
  return server;
}

void Server::start(std::function<void(const base::Error&)> onFailure) {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this(), std::move(onFailure)), asio::detached);
}

void Server::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self,
                                         std::function<void(const base::Error&)> onFailure) {
  auto& acceptor_ = self->acceptor_;
  auto& ioc_ = self->ioc_;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), tuple_awaitable);
    if (ec) {
      // A closed acceptor means stop() ran, so the loop ends without reporting a failure.
      if (!acceptor_.is_open()) co_return;
      if (isTemporary(ec)) {
        // Out of descriptors and the like: wait and try again rather than give up.
        asio::steady_timer timer(ioc_, backoff);
        co_await timer.async_wait(tuple_awaitable);
        // The pause doubles from 5 ms up to a 1000 ms cap (5, 10, 20 … 640, then 1000), and the
        // next successful accept resets it.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      onFailure(base::Error::wrap("accept", base::Error::system(ec)));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    auto executor = socket.get_executor();
    // The session runs on the strand made for its socket, so it proceeds apart from the accept
    // loop and from other sessions.
    asio::co_spawn(executor, session(std::move(socket), self->handler_), asio::detached);
  }
}

}  // namespace http
