#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "backend/http/router.hpp"

namespace http {

// One HTTP/1.1 listener. Every accepted connection is served by a coroutine
// of its own; a failing connection never affects the others. No read, write
// or idle time-outs: a live view keeps its response open as long as its
// client stays.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens on the endpoint.
  static base::Result<std::shared_ptr<Server>> listen(asio::io_context& ioc, const asio::ip::tcp::endpoint& endpoint,
                                                      Handler handler);

  // Accepts connections until the listening socket fails, then reports it.
  void start(std::function<void(const base::Error&)> onFailure);
  // Stops accepting (tests); connections already served go on.
  void stop();

  [[nodiscard]] asio::ip::tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

 private:
  Server(asio::io_context& ioc, Handler handler);
  // The loop holds the server alive through its own reference.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self, std::function<void(const base::Error&)> onFailure);

  asio::io_context& ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
};

}  // namespace http
