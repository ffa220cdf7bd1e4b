/*
 * Applies the cross-origin policy in front of the wrapped handler. Requests without an Origin pass
 * straight through, and a bare OPTIONS among them gets an empty 200. Simple cross-origin requests
 * get a wildcard allow-origin header through the exchange and go on to the handler. Pre-flight
 * OPTIONS requests are answered here: their requested method is checked, and each requested header
 * name is canonicalized and compared against two fixed lists, with the first unacceptable name
 * ending the pre-flight with 403.
 */
#include "backend/http/cors.hpp"

#include <array>
#include <cctype>

namespace http {
namespace {

// Strips only spaces and tabs, the whitespace allowed around list items in a header value; other
// characters stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Names a pre-flight may ask for without being echoed back in Access-Control-Allow-Headers; names
// are compared after canonicalization, so both lists hold canonical spellings.
constexpr std::array<std::string_view, 4> alwaysAccepted = {"Accept", "Accept-Language", "Content-Language", "Origin"};
constexpr std::array<std::string_view, 2> alsoAccepted = {"X-Requested-With", "Content-Type"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto item : list) {
    if (item == s) return true;
  }
  return false;
}

}  // namespace

// Works byte by byte with the C locale's case mapping, e.g. "x-REQUESTED-with" becomes
// "X-Requested-With".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Only a hyphen makes the next character upper case, so "a--b" gives "A--B" and "content_type"
    // gives "Content_type".
    upper = c == '-';
  }
  return out;
}

asio::awaitable<void> CorsFilter::operator()(Exchange& ex) const {
  const bool options = ex.method() == bhttp::verb::options;
  // An Origin header that is present but empty counts as absent.
  if (ex.header(Field::origin).empty()) {
    if (options) {
      co_await ex.respond(Status::ok);
    } else {
      co_await next_(ex);
    }
    co_return;
  }
  if (!options) {
    ex.setHeader(Field::access_control_allow_origin, "*");
    co_await next_(ex);
    co_return;
  }

  // A pre-flight: answered here, never routed.
  if (!ex.hasHeader(Field::access_control_request_method)) {
    co_await ex.respond(Status::bad_request);
    co_return;
  }
  std::string_view method = ex.header(Field::access_control_request_method);
  if (method != "POST" && method != "OPTIONS") {
    co_await ex.respond(Status::method_not_allowed);
    co_return;
  }
  std::string allowHeaders;
  std::string_view requested = ex.header(Field::access_control_request_headers);
  while (true) {
    size_t comma = requested.find(',');
    // With no comma left, substr(0, npos) takes the rest; an empty item (from "a,,b" or an absent
    // header) gives an empty name and is skipped.
    std::string name = canonicalHeaderName(trim(requested.substr(0, comma)));
    if (!name.empty() && !contains(alwaysAccepted, name)) {
      if (!contains(alsoAccepted, name)) {
        co_await ex.respond(Status::forbidden);
        co_return;
      }
      if (!allowHeaders.empty()) allowHeaders.push_back(',');
      allowHeaders += name;
    }
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  if (!allowHeaders.empty()) ex.setHeader(Field::access_control_allow_headers, allowHeaders);
  // GET, HEAD and POST are CORS-safelisted methods that need no Allow-Methods line, so of the
  // accepted methods only OPTIONS is echoed back.
  if (method != "GET" && method != "HEAD" && method != "POST") {
    ex.setHeader(Field::access_control_allow_methods, method);
  }
  ex.setHeader(Field::access_control_allow_origin, "*");
  co_await ex.respond(Status::ok);
}

}  // namespace http
