// Routing, path clean-up and the cross-origin filter, against a real server on
// loopback with a raw client.

#include <gtest/gtest.h>

#include "backend/handlers/routes.hpp"
#include "backend/handlers/types.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace {

using testutil::exchangeRaw;
using testutil::request;

// Two routes, one POST and one GET, with fixed JSON answers. That is enough to tell routing,
// method and path handling apart without real handlers.
std::shared_ptr<const http::Router> sampleRoutes() {
  auto r = std::make_shared<http::Router>();
  r->add("/Tq7mWv2RkP", http::bhttp::verb::post,
         [](http::Exchange& ex) { return handlers::sendJson(ex, "{\"status\":\"analyzing\"}\n"); });
  r->add("/Pw3jKs6XbM", http::bhttp::verb::get,
         [](http::Exchange& ex) { return handlers::sendJson(ex, "{}\n"); });
  return r;
}

// The same routes are served by both the shard handler and the main handler, so tests can compare
// how the two behave.
class HttpFrame : public ::testing::Test {
 protected:
  testutil::TestServer shard{handlers::ShardHandler(sampleRoutes())};
  testutil::TestServer main{handlers::MainHandler(sampleRoutes())};
};

// A route registered for one method answers 405 with an empty body to any other method.
TEST_F(HttpFrame, WrongMethodIs405WithEmptyBody) {
  for (auto port : {shard.port(), main.port()}) {
    auto a = exchangeRaw(port, request("POST", "/Pw3jKs6XbM"));
    EXPECT_EQ(a.status(), 405);
    EXPECT_EQ(a.body(), "");
    // No Origin header was sent, so there is no CORS header. With Origin (below), even the 405
    // carries Access-Control-Allow-Origin "*".
    EXPECT_FALSE(a.hasHeader("Access-Control-Allow-Origin"));

    a = exchangeRaw(port, request("GET", "/Tq7mWv2RkP", "Origin: http://ui.local\r\n"));
    EXPECT_EQ(a.status(), 405);
    EXPECT_EQ(a.body(), "");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");

    // HEAD is not accepted on the GET routes.
    a = exchangeRaw(port, request("HEAD", "/Pw3jKs6XbM"));
    EXPECT_EQ(a.status(), 405);
  }
}

// Matching is exact and case-sensitive: a trailing slash, other case, the root or an unknown path
// all get the 404 text, and a query string does not rescue an unknown path.
TEST_F(HttpFrame, UnknownPathIs404PageNotFound) {
  for (auto target : {"/Tq7mWv2RkP/", "/tq7mwv2rkp", "/", "/nothing?ip=1"}) {
    auto a = exchangeRaw(shard.port(), request("POST", target, "Origin: x\r\n"));
    EXPECT_EQ(a.status(), 404) << target;
    EXPECT_EQ(a.body(), "404 page not found\n");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    // The 404 still carries the CORS header.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  }
}

// The shard cleans ".." and answers 301 to the clean path. The redirect carries the CORS header,
// so the CORS filter ran before the redirect.
TEST_F(HttpFrame, ShardRedirectsUncleanPathsAfterTheCorsFilter) {
  auto a = exchangeRaw(shard.port(), request("POST", "/extra/../Tq7mWv2RkP", "Origin: x\r\n"));
  EXPECT_EQ(a.status(), 301);
  EXPECT_EQ(a.header("Location"), "/Tq7mWv2RkP");
  EXPECT_EQ(a.body(), "");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");

  // The double slash and "/./" collapse, but the trailing slash is kept and the query is carried
  // over unchanged.
  a = exchangeRaw(shard.port(), request("GET", "//Pw3jKs6XbM/./?ip=1&port=2"));
  EXPECT_EQ(a.status(), 301);
  EXPECT_EQ(a.header("Location"), "/Pw3jKs6XbM/?ip=1&port=2");
}

// The main handler's redirect has no CORS header, so it is issued before the filter. GET gets a
// small HTML body with the link; POST gets an empty body and no Content-Type.
TEST_F(HttpFrame, MainPortRedirectsBeforeTheCorsFilterWithAnHtmlBodyForGet) {
  auto a = exchangeRaw(main.port(), request("GET", "/a/../Pw3jKs6XbM?ip=1", "Origin: x\r\n"));
  EXPECT_EQ(a.status(), 301);
  EXPECT_EQ(a.header("Location"), "/Pw3jKs6XbM?ip=1");
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body(), "<a href=\"/Pw3jKs6XbM?ip=1\">Moved Permanently</a>.\n");
  EXPECT_FALSE(a.hasHeader("Access-Control-Allow-Origin"));

  a = exchangeRaw(main.port(), request("POST", "/a/../Tq7mWv2RkP", "Origin: x\r\n"));
  EXPECT_EQ(a.status(), 301);
  EXPECT_EQ(a.body(), "");
  EXPECT_FALSE(a.hasHeader("Content-Type"));
}

TEST_F(HttpFrame, RouteAnswersOnEveryPort) {
  for (auto port : {shard.port(), main.port()}) {
    auto a = exchangeRaw(port, request("POST", "/Tq7mWv2RkP", "Origin: http://ui\r\n"));
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.body(), "{\"status\":\"analyzing\"}\n");
  }
}

// OPTIONS without Origin is answered 200 with an empty body and no Access-Control headers on every
// path, even an unknown or unclean one.
TEST_F(HttpFrame, OptionsWithoutOriginIs200WithoutCorsHeaders) {
  for (auto target : {"/Tq7mWv2RkP", "/unknown", "/x/../y"}) {
    auto a = exchangeRaw(shard.port(), request("OPTIONS", target));
    EXPECT_EQ(a.status(), 200) << target;
    EXPECT_EQ(a.body(), "");
    EXPECT_EQ(a.raw.find("Access-Control"), std::string::npos);
  }
}

// Expected status and header values for one preflight; a nullptr header value means the header
// must be absent.
struct PreflightCase {
  const char* name;
  const char* headers;  // request headers besides Origin
  int status;
  const char* allowHeaders;  // nullptr: absent
  const char* allowMethods;  // nullptr: absent
  bool allowOrigin;
};

// Lets gtest print the case name in test names and failure messages.
void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.name; }

class Preflight : public HttpFrame, public ::testing::WithParamInterface<PreflightCase> {};

// The path is arbitrary: a preflight with Origin is answered the same whether or not a route
// exists.
TEST_P(Preflight, AnswersAsConfigured) {
  const auto& c = GetParam();
  auto a = exchangeRaw(shard.port(), request("OPTIONS", "/any/path", std::string("Origin: http://ui\r\n") + c.headers));
  EXPECT_EQ(a.status(), c.status);
  EXPECT_EQ(a.body(), "");
  EXPECT_EQ(a.hasHeader("Access-Control-Allow-Headers"), c.allowHeaders != nullptr);
  if (c.allowHeaders) {
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), c.allowHeaders);
  }
  EXPECT_EQ(a.hasHeader("Access-Control-Allow-Methods"), c.allowMethods != nullptr);
  if (c.allowMethods) {
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), c.allowMethods);
  }
  EXPECT_EQ(a.hasHeader("Access-Control-Allow-Origin"), c.allowOrigin);
  if (c.allowOrigin) {
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  }
}

// Requested headers come back canonicalised (content-type becomes Content-Type), with empty
// entries and spaces dropped and repeats kept in order, while accept is left out. Only POST and
// OPTIONS, matched case-sensitively, pass, and only OPTIONS is echoed in Allow-Methods.
// authorization gives 403 and a missing request method gives 400. Refused preflights carry no
// Allow-Origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preflight,
    ::testing::Values(
        PreflightCase{"PostLowerCaseHeader", "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n", 200, "Content-Type", nullptr, true},
        PreflightCase{"AlwaysAcceptedNotEchoed", "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: accept, x-requested-with\r\n", 200, "X-Requested-With", nullptr, true},
        PreflightCase{"RepeatsKeptInOrder", "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type,, X-REQUESTED-WITH ,content-type\r\n", 200, "Content-Type,X-Requested-With,Content-Type", nullptr, true},
        PreflightCase{"NoHeadersRequested", "Access-Control-Request-Method: POST\r\n", 200, nullptr, nullptr, true},
        PreflightCase{"OptionsMethodEchoed", "Access-Control-Request-Method: OPTIONS\r\n", 200, nullptr, "OPTIONS", true},
        PreflightCase{"GetRefused", "Access-Control-Request-Method: GET\r\n", 405, nullptr, nullptr, false},
        PreflightCase{"LowerCasePostRefused", "Access-Control-Request-Method: post\r\n", 405, nullptr, nullptr, false},
        PreflightCase{"AuthorizationForbidden", "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type, authorization\r\n", 403, nullptr, nullptr, false},
        PreflightCase{"NoRequestMethod", "", 400, nullptr, nullptr, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpFrame, KeepAliveServesSeveralRequestsOnOneConnection) {
  boost::asio::io_context ioc;
  auto s = testutil::connectTo(ioc, shard.port());
  // Two pipelined requests go out in one write. The server must consume exactly the 3 body bytes,
  // or the second request would be misparsed. Only the second asks to close, so reading until EOF
  // collects both answers.
  std::string two = "POST /Tq7mWv2RkP HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                    "POST /Tq7mWv2RkP HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(two));
  std::string all;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) all.append(buf, s.read_some(boost::asio::buffer(buf), ec));
  size_t first = all.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(all.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << all;
}

TEST_F(HttpFrame, MalformedRequestLineGets400) {
  auto a = exchangeRaw(shard.port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(a.status(), 400);
}

}  // namespace
