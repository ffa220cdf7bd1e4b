/*
 * Dispatches each exchange by scanning the routes in registration order, after first redirecting
 * paths that are not in clean form. A route matches on exact path and method; the first full match
 * runs its handler, so a duplicate registration never runs.
 */
#include "backend/http/router.hpp"

namespace http {
namespace {

// Escapes the five HTML-special characters so the redirect target can sit inside the href
// attribute's double quotes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::add(std::string path, bhttp::verb method, Handler handler) {
  routes_.push_back(Route{std::move(path), method, std::move(handler)});
}

asio::awaitable<bool> redirectToCleanPath(Exchange& ex, bool htmlBody) {
  std::string clean = cleanPath(ex.path());
  if (clean == ex.path()) co_return false;
  Target t = splitTarget(ex.target());
  std::string location = escapePath(clean);
  // A bare "?" with nothing after it is dropped: "/a//b?" redirects to "/a/b".
  if (t.hasQuestionMark && !t.rawQuery.empty()) {
    location.push_back('?');
    location.append(t.rawQuery);
  }
  if (!htmlBody) {
    co_await ex.respond(Status::moved_permanently, std::string(), Header{"Location", location});
    co_return true;
  }
  // The catch-all registration answers like a browser-facing redirect.
  const bool get = ex.method() == bhttp::verb::get;
  const bool getOrHead = get || ex.method() == bhttp::verb::head;
  // Only GET gets the link body; HEAD keeps the HTML content type with an empty body, and other
  // methods get an empty body with no content type.
  std::string body = get ? "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n" : std::string();
  if (getOrHead) {
    co_await ex.respond(Status::moved_permanently, std::move(body), Header{"Location", location},
                        Header{"Content-Type", "text/html; charset=utf-8"});
  } else {
    co_await ex.respond(Status::moved_permanently, std::move(body), Header{"Location", location});
  }
  co_return true;
}

asio::awaitable<void> Router::operator()(Exchange& ex) const {
  if (co_await redirectToCleanPath(ex, false)) co_return;
  bool pathKnown = false;
  for (const auto& r : routes_) {
    // pathKnown tells a path registered only for another method (405) apart from an unknown path
    // (404).
    if (r.path != ex.path()) continue;
    pathKnown = true;
    if (r.method == ex.method()) {
      co_await r.handler(ex);
      co_return;
    }
  }
  if (pathKnown) {
    co_await ex.respond(Status::method_not_allowed);
  } else {
    co_await ex.respondText(Status::not_found, "404 page not found");
  }
}

}  // namespace http
