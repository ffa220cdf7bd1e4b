/*
 * Registers each endpoint's path, method and handler, and builds the two top-level handlers. The
 * main handler first tries a redirect to the clean path and ends the exchange if one was sent.
 * Both handlers hold the router through a shared pointer, which keeps it alive as long as they
 * exist.
 */
#include "backend/handlers/routes.hpp"

#include "backend/handlers/handlers.hpp"
#include "backend/http/cors.hpp"

namespace handlers {

std::string OS_TEMP_DIR;

void RegisterRoutes(http::Router& router, std::string tempDir) {
  // Set here before serving starts; every recording start reads it.
  OS_TEMP_DIR = std::move(tempDir);
  using http::bhttp::verb;
  router.add("/Tq7mWv2RkP", verb::post, connectHandler);
  router.add("/Hn4cYz8LdQ", verb::post, statusHandler);
  router.add("/Pw3jKs6XbM", verb::get, MJPEGHandler);
  router.add("/Dv9rNq2TyH", verb::post, webRTCHandler);
  router.add("/Zk5fLm7CwR", verb::post, recordToggleHandler);
  router.add("/Jb8tGx3PnV", verb::post, recordStatusHandler);
  router.add("/Mc2hQy6WsK", verb::post, stopConnectionHandler);
  router.add("/Xr6pVd4NjT", verb::get, StreamHealthHandler);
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
