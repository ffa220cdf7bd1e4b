#include "backend/handlers/routes.hpp"

#include "backend/http/cors.hpp"

namespace handlers {

std::string OS_TEMP_DIR;

void RegisterRoutes(http::Router& router, std::string tempDir) {
  OS_TEMP_DIR = std::move(tempDir);
  (void)router;
}

http::Handler ShardHandler(std::shared_ptr<const http::Router> router) {
  return http::CorsFilter([router](http::Exchange& ex) { return (*router)(ex); });
}

http::Handler MainHandler(std::shared_ptr<const http::Router> router) {
  http::Handler filtered = ShardHandler(std::move(router));
  return [filtered](http::Exchange& ex) -> boost::asio::awaitable<void> {
    if (co_await http::redirectToCleanPath(ex, true)) co_return;
    co_await filtered(ex);
  };
}

}  // namespace handlers
