// Connect, status, stop and stream health through the real routes.

#include <gtest/gtest.h>

#include <thread>

#include "backend/handlers/handlers.hpp"
#include "backend/handlers/routes.hpp"
#include "backend/stream/manager.hpp"
#include "http_client.hpp"
#include "test_server.hpp"
#include "testutil/capture.hpp"
#include "testutil/envelope.hpp"
#include "testutil/udp.hpp"

namespace {

using namespace std::chrono_literals;
using testutil::Capture;

// Builds a router with the real routes registered, handing RegisterRoutes gtest's temporary
// directory; the router is shared as const, so the server handler can only read it.
std::shared_ptr<const http::Router> realRoutes() {
  auto r = std::make_shared<http::Router>();
  handlers::RegisterRoutes(*r, ::testing::TempDir());
  return r;
}

class ConnectionEndpoints : public ::testing::Test {
 protected:
  // Sends the JSON base64-encoded, which is the request envelope the routes decode. It expects a
  // 200 JSON answer and returns the body, or an empty string when nothing parsable came back.
  std::string post(std::string_view path, std::string_view json) {
    auto a = testutil::exchangeRaw(server.port(), testutil::request("POST", path, "", testutil::base64(json)));
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    return a.response ? a.body() : std::string();
  }
  // The ip text is pasted into the JSON without escaping, so only plain address text belongs here.
  std::string camera(std::uint16_t p, std::string_view ip = "127.0.0.1") {
    return "{\"CameraIP\":\"" + std::string(ip) + "\",\"CameraPort\":" + std::to_string(p) + "}";
  }
  // The query is appended as given and not encoded, so callers pass it already percent-encoded.
  std::string health(std::string_view query) {
    auto a = testutil::exchangeRaw(server.port(), testutil::request("GET", "/Xr6pVd4NjT?" + std::string(query)));
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    return a.body();
  }
  // Polls every 10 ms for up to 3 s, then checks once more after the deadline. A condition that
  // turns true right at the end still passes; it returns false only if that last check also fails.
  template <class Pred>
  bool eventually(Pred p) {
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return p();
  }

  // Declared first because members are built in declaration order, so stdout is captured before
  // the server starts logging. They are destroyed in reverse order, so the server stops before the
  // capture ends.
  Capture out{STDOUT_FILENO};
  testutil::TestServer server{handlers::ShardHandler(realRoutes())};
  std::uint16_t port = testutil::freeUdpPort();
  std::string key = "127.0.0.1:" + std::to_string(port);
  testutil::UdpSender sender;
};

TEST_F(ConnectionEndpoints, ConnectStatusStopLifecycle) {
  EXPECT_EQ(post("/Tq7mWv2RkP", camera(port)), "{\"status\":\"analyzing\"}\n");
  EXPECT_TRUE(out.waitFor("CONNECT: Created connection for " + key + "\n"));
  // Before any packet arrives, the status route reports not ready and type Unknown.
  EXPECT_EQ(post("/Hn4cYz8LdQ", camera(port)), "{\"ready\":false,\"type\":\"Unknown\"}\n");
  EXPECT_TRUE(out.waitFor("STATUS: Checking connection for " + key + ". Exists? true\n"));

  // A single packet built with 26 is enough to turn status ready with type MJPEG. eventually()
  // allows for the receive thread's delay.
  sender.send(port, testutil::rtpPacket(26, 1, 9));
  EXPECT_TRUE(eventually([&] { return post("/Hn4cYz8LdQ", camera(port)) == "{\"ready\":true,\"type\":\"MJPEG\"}\n"; }));

  // Stopping closes the camera socket, so the stream task's pending read fails and logs "Error
  // reading first packet".
  EXPECT_EQ(post("/Mc2hQy6WsK", camera(port)), "{\"success\":true}\n");
  EXPECT_TRUE(out.waitFor("STOP COMMAND: Closing connection " + key + "\n"));
  EXPECT_TRUE(out.waitFor("Error reading first packet: "));
  // Once the connection is gone, status and a second stop both answer not_found. The count check
  // below shows the second stop never reached the close path.
  EXPECT_EQ(post("/Hn4cYz8LdQ", camera(port)), "{\"error\":\"not_found\",\"ready\":false}\n");
  EXPECT_TRUE(out.waitFor("STATUS: Checking connection for " + key + ". Exists? false\n"));
  EXPECT_EQ(post("/Mc2hQy6WsK", camera(port)), "{\"error\":\"not_found\",\"success\":false}\n");
  EXPECT_EQ(Capture::count(out.text(), "STOP COMMAND:"), 1);
}

TEST_F(ConnectionEndpoints, ConnectAgainReplacesTheConnection) {
  ASSERT_EQ(post("/Tq7mWv2RkP", camera(port)), "{\"status\":\"analyzing\"}\n");
  auto first = stream::GetConnection(key).first;
  ASSERT_TRUE(first);
  // The same address written as an IPv4-mapped IPv6 address is the same key.
  EXPECT_EQ(post("/Tq7mWv2RkP", camera(port, "::ffff:127.0.0.1")), "{\"status\":\"analyzing\"}\n");
  auto second = stream::GetConnection(key).first;
  ASSERT_TRUE(second);
  // Different pointers mean the second connect built a new connection instead of reusing the
  // first.
  EXPECT_NE(first, second);
  EXPECT_TRUE(out.waitFor("Error reading first packet: ")) << "the first stream task ends";
  // The new socket receives.
  sender.send(port, testutil::rtpPacket(96, 1, 9));
  EXPECT_TRUE(eventually([&] { return second->Type.load() == stream::StreamType::H264; }));
  // The first stays Unknown because its socket was closed before the packet was sent.
  EXPECT_EQ(first->Type.load(), stream::StreamType::Unknown);
  // Stops the connection so the port is released.
  post("/Mc2hQy6WsK", camera(port));
}

// Six concurrent connects for one key race to replace each other, and every one of them must still
// answer "analyzing".
TEST_F(ConnectionEndpoints, SimultaneousConnectsForOneAddressAllSucceed) {
  std::vector<std::thread> clients;
  std::atomic<int> analyzing{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      auto a = testutil::exchangeRaw(server.port(), testutil::request("POST", "/Tq7mWv2RkP", "", testutil::base64(camera(port))));
      if (a.response && a.body() == "{\"status\":\"analyzing\"}\n") ++analyzing;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(analyzing.load(), 6);
  EXPECT_TRUE(out.waitFor("Error reading first packet: ", 5)) << "every replaced stream task ends";
  sender.send(port, testutil::rtpPacket(26, 1, 9));
  // The connection left in the registry is whichever connect won the race. The packet sent after
  // all replacements must make it Ready, which shows that the surviving socket is the one bound to
  // the port.
  auto conn = stream::GetConnection(key).first;
  ASSERT_TRUE(conn);
  EXPECT_TRUE(eventually([&] { return conn->Ready.load(); }));
  post("/Mc2hQy6WsK", camera(port));
}

TEST_F(ConnectionEndpoints, PortHeldByAnotherSocketCannotConnect) {
  // Binding the port first makes the connect's own socket creation fail.
  auto holder = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
  ASSERT_TRUE(holder);
  // The failure comes back in the error envelope, where Payload is a JSON string rather than a
  // nested object.
  EXPECT_EQ(post("/Tq7mWv2RkP", camera(port)),
            R"({"Success":false,"Payload":"{\"Error\":\"Error creating connection\"}"})");
  // The log line is written even though creation failed.
  EXPECT_TRUE(out.waitFor("CONNECT: Created connection for " + key + "\n"));
  // A failed connect leaves no record behind.
  EXPECT_EQ(post("/Hn4cYz8LdQ", camera(port)), "{\"error\":\"not_found\",\"ready\":false}\n");
  (*holder)->Close();
}

// For an unknown connection, health reports isCutOff true, an empty type and bitrate 0. An empty
// query gets the same answer rather than an error.
TEST_F(ConnectionEndpoints, HealthAnswersForUnknownAndLiveConnections) {
  const std::string unknown = "{\"isCutOff\":true,\"streamType\":\"\",\"bitrate\":0}\n";
  EXPECT_EQ(health("ip=127.0.0.1&port=" + std::to_string(port)), unknown);
  EXPECT_EQ(health(""), unknown);

  ASSERT_EQ(post("/Tq7mWv2RkP", camera(port)), "{\"status\":\"analyzing\"}\n");
  const std::string waiting = "{\"isCutOff\":false,\"streamType\":\"Unknown\",\"bitrate\":0}\n";
  EXPECT_EQ(health("ip=127.0.0.1&port=" + std::to_string(port)), waiting);
  // The percent-decoded IPv4-mapped address and "+port" resolve to the same key. With port given
  // twice, the first value is used, since the trailing port=1 would give the unknown answer.
  EXPECT_EQ(health("ip=%3A%3Affff%3A127.0.0.1&port=%2B" + std::to_string(port) + "&port=1"), waiting);
  // Trailing characters in the port make it unparsable, which is answered as unknown, not as an
  // error.
  EXPECT_EQ(health("ip=127.0.0.1&port=" + std::to_string(port) + "x"), unknown);

  auto conn = stream::GetConnection(key).first;
  // The bitrate is read from the connection's BitrateMbps, and 12.5 comes back unrounded.
  conn->BitrateMbps.store(12.5);
  EXPECT_EQ(health("ip=127.0.0.1&port=" + std::to_string(port)),
            "{\"isCutOff\":false,\"streamType\":\"Unknown\",\"bitrate\":12.5}\n");
  post("/Mc2hQy6WsK", camera(port));
}

// A camera socket is closed once its port can be bound again.
bool portFree(std::uint16_t port) {
  // Binding succeeds only if no other socket holds the loopback port. The probe socket is closed
  // right away so that it does not hold the port itself.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Close does nothing, so the test observes only what the handler does to the camera socket.
struct FakePeer : webrtcutil::PeerConnection {
  base::Status Close() override { return {}; }
};

// closeListenerIfCurrent returns a callback tied to one peer. The callback closes the camera
// socket only if that peer is still the one stored in PeerConnection when it runs.
TEST(ViewerGone, ClosesTheCameraSocketOnlyForTheCurrentViewer) {
  std::uint16_t port = testutil::freeUdpPort();
  auto conn = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
  ASSERT_TRUE(conn) << conn.error().text();
  auto first = std::make_shared<FakePeer>();
  auto second = std::make_shared<FakePeer>();
  (*conn)->PeerConnection.store(first);
  auto firstGone = handlers::closeListenerIfCurrent(*conn, first.get());
  (*conn)->PeerConnection.store(second);
  auto secondGone = handlers::closeListenerIfCurrent(*conn, second.get());

  // first was replaced before its callback ran, so the socket stays open.
  firstGone();
  EXPECT_FALSE(portFree(port)) << "the replaced viewer's failure closed the camera socket";
  // second is still current, so its callback closes the socket and frees the port.
  secondGone();
  EXPECT_TRUE(portFree(port));
  // Once the record is gone the handlers find nothing to close.
  conn->reset();
  // After the reset, calling either callback must be harmless.
  firstGone();
  secondGone();
}

}  // namespace
