#pragma once

#include "backend/http/router.hpp"

namespace http {

// The cross-origin filter in front of the router. Every non-empty Origin is
// allowed; pre-flights may ask for POST or OPTIONS and, beyond the always
// accepted headers, for X-Requested-With and Content-Type.
class CorsFilter {
 public:
  explicit CorsFilter(Handler next) : next_(std::move(next)) {}
  asio::awaitable<void> operator()(Exchange& ex) const;

 private:
  Handler next_;
};

// "content-TYPE" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the others lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace http
