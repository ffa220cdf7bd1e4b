#pragma once

// An HTTP server on an ephemeral loopback port, served by its own threads for
// the life of the object.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/http/server.hpp"

namespace testutil {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, int threads = 2) : work_(boost::asio::make_work_guard(ioc_)) {
    auto s = http::Server::listen(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(handler));
    if (!s) throw std::runtime_error(s.error().text());
    server_ = *s;
    server_->start([](const base::Error&) {});
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    server_->stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] std::uint16_t port() const { return server_->localEndpoint().port(); }
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace testutil
