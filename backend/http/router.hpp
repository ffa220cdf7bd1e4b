#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backend/http/exchange.hpp"

namespace http {

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// Exact, case-sensitive paths with exactly one method each. Unclean paths are
// redirected to their clean form; a known path with another method gets 405
// with an empty body; anything else 404 "404 page not found".
class Router {
 public:
  void add(std::string path, bhttp::verb method, Handler handler);
  asio::awaitable<void> operator()(Exchange& ex) const;

 private:
  struct Route {
    std::string path;
    bhttp::verb method;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Answers the 301 to the clean path, if the request's path is unclean:
// Location is the request URL with the clean path (the query stays).
// Returns whether it answered.
asio::awaitable<bool> redirectToCleanPath(Exchange& ex, bool htmlBody);

}  // namespace http
