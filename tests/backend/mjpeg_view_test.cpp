// The multipart MJPEG live view, read as a browser reads it.

#include <gtest/gtest.h>

#include <thread>

#include "backend/handlers/handlers.hpp"
#include "backend/handlers/routes.hpp"
#include "backend/stream/manager.hpp"
#include "http_client.hpp"
#include "test_server.hpp"
#include "testutil/udp.hpp"

namespace {

using namespace std::chrono_literals;
using stream::StreamType;

// Builds a router with the real routes, handing RegisterRoutes gtest's temporary directory.
std::shared_ptr<const http::Router> realRoutes() {
  auto r = std::make_shared<http::Router>();
  handlers::RegisterRoutes(*r, ::testing::TempDir());
  return r;
}

// Wraps the text as a whole-frame Image over one shared, immutable byte buffer.
stream::Image image(std::string_view text) {
  return stream::Image::Whole(std::make_shared<const stream::Bytes>(text.begin(), text.end()));
}

// Reads a view's answer: the header, then the de-chunked body as it arrives.
class ViewClient {
 public:
  // Sends a GET without "Connection: close" and reads until the blank line that ends the header.
  // Bytes after it stay in raw_ as the start of the chunked body.
  ViewClient(std::uint16_t port, const std::string& target) : socket_(testutil::connectTo(ioc_, port)) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(req));
    while (raw_.find("\r\n\r\n") == std::string::npos && readMore()) {
    }
    size_t end = raw_.find("\r\n\r\n");
    header_ = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
  }
  const std::string& header() const { return header_; }

  // Body bytes until `n` are there or the stream ends; `ended` tells which.
  std::string body(size_t n) {
    // Decodes every complete chunk already buffered before reading more, and stops once a read
    // reports an error or EOF.
    while (body_.size() < n && !ended_) {
      if (!dechunk() && !readMore()) break;
    }
    return body_;
  }
  // True only when the zero-size chunk arrived; a bare socket close returns false.
  bool ended() {
    while (!ended_) {
      if (!dechunk() && !readMore()) break;
    }
    return ended_;
  }
  void close() { socket_.close(); }

 private:
  // Bytes from a read that also reports an error are still kept before false is returned.
  bool readMore() {
    char buf[65536];
    boost::system::error_code ec;
    size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    raw_.append(buf, n);
    return !ec && n > 0;
  }
  // Moves one complete chunk from raw_ to body_; false when none is complete.
  bool dechunk() {
    // The size line is parsed as hex. A chunk is complete only when its size line, CRLF, data and
    // trailing CRLF are all present: for "5\r\nhello\r\n", lineEnd is 1, so it needs 1+2+5+2 = 10
    // bytes.
    size_t lineEnd = raw_.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    size_t size = std::stoul(raw_.substr(0, lineEnd), nullptr, 16);
    if (raw_.size() < lineEnd + 2 + size + 2) return false;
    // A zero-size chunk ends the body.
    if (size == 0) ended_ = true;
    body_ += raw_.substr(lineEnd + 2, size);
    raw_.erase(0, lineEnd + 2 + size + 2);
    return true;
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string raw_, header_, body_;
  bool ended_ = false;
};

// One multipart part in the exact layout the server sends, under the boundary "frame" it declares.
std::string part(std::string_view img) { return "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + std::string(img) + "\r\n"; }

class MjpegView : public ::testing::Test {
 protected:
  // Creates a connection on the free port and registers it under key directly, so tests set Type
  // and publish frames by hand.
  void SetUp() override {
    auto c = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
    ASSERT_TRUE(c);
    conn = *c;
    stream::SetConnection(key, conn);
  }
  void TearDown() override {
    // Removed from the registry first, so no view finds the connection while it is being closed.
    stream::DeleteConnection(key);
    conn->Close();
  }
  std::string target(std::string_view extra = "") {
    return "/Pw3jKs6XbM?ip=127.0.0.1&port=" + std::to_string(port) + std::string(extra);
  }
  testutil::TestServer server{handlers::ShardHandler(realRoutes())};
  std::uint16_t port = testutil::freeUdpPort();
  std::string key = "127.0.0.1:" + std::to_string(port);
  std::shared_ptr<stream::PraxenConnection> conn;
};

// A missing, unparsable or empty ip or port gives 400. A well-formed address with no registered
// connection gives 404, and so does a registered connection of type Unknown or H264.
TEST_F(MjpegView, RefusalsArePlainText) {
  conn->Type.store(StreamType::MJPEG);
  struct {
    std::string query;
    int status;
    const char* body;
  } cases[] = {
      {"?ip=127.0.0.1", 400, "Invalid IP or Port\n"},
      {"?ip=127.0.0.1&port=abc", 400, "Invalid IP or Port\n"},
      {"?port=" + std::to_string(port), 400, "Invalid IP or Port\n"},
      {"?ip=&port=" + std::to_string(port), 400, "Invalid IP or Port\n"},
      {"?ip=127.0.0.1&port=1", 404, "Not found or invalid stream type\n"},
  };
  for (const auto& c : cases) {
    auto a = testutil::exchangeRaw(server.port(), testutil::request("GET", "/Pw3jKs6XbM" + c.query));
    EXPECT_EQ(a.status(), c.status) << c.query;
    EXPECT_EQ(a.body(), c.body);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
  for (auto type : {StreamType::Unknown, StreamType::H264}) {
    conn->Type.store(type);
    auto a = testutil::exchangeRaw(server.port(), testutil::request("GET", target()));
    EXPECT_EQ(a.status(), 404);
    EXPECT_EQ(a.body(), "Not found or invalid stream type\n");
  }
}

TEST_F(MjpegView, HeadersAtOnceThenOnePartPerTickOfTheLatestImage) {
  conn->Type.store(StreamType::MJPEG);
  ViewClient view(server.port(), target("&eye=right"));
  EXPECT_NE(view.header().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(view.header().find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"), std::string::npos);
  // No Content-Length: the body is open-ended and sent chunked, and the header comes before any
  // image exists.
  EXPECT_EQ(view.header().find("Content-Length"), std::string::npos);

  // Nothing until an image exists.
  std::this_thread::sleep_for(150ms);
  conn->publishFrame(image("\xFF\xD8 first \xFF\xD9"));
  const std::string first = part("\xFF\xD8 first \xFF\xD9");
  // Three parts of the same image show the latest image is re-sent on every tick until a new one
  // is published.
  std::string body = view.body(first.size() * 3);
  ASSERT_GE(body.size(), first.size() * 3);
  EXPECT_EQ(body.substr(0, first.size() * 3), first + first + first) << "the same image again on every tick";

  conn->publishFrame(image("second"));
  auto start = std::chrono::steady_clock::now();
  body = view.body(body.size() + first.size() * 40);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(body.find(part("second")), std::string::npos);
  // Paced by the 33 ms ticker: about 30 parts a second, never a burst.
  size_t parts = 0;
  for (size_t pos = body.find("--frame\r\n"); pos != std::string::npos; pos = body.find("--frame\r\n", pos + 1)) ++parts;
  // The 40 extra parts are timed, and subtracting 6 leaves slack for parts already buffered. For
  // example, with 46 parts counted the read must have taken over 40 × 33 ms, which is 1.32 s.
  EXPECT_GT(took, 33ms * static_cast<long>(parts - 6));
  // A live view never sends the closing boundary.
  EXPECT_EQ(body.find("--frame--"), std::string::npos);
}

TEST_F(MjpegView, StereoEyes) {
  conn->Type.store(StreamType::ZYRA);
  auto frame = std::make_shared<const stream::Bytes>(std::initializer_list<std::uint8_t>{'L', 'L', 'R', 'R', 'R'});
  // Both eyes are slices of one frame: bytes 0–1 for the left eye and bytes 2–4 for the right.
  conn->publishEyes(stream::Image{frame, 0, 2}, stream::Image{frame, 2, 3});
  struct {
    const char* eye;
    const char* img;
  } cases[] = {{"", "LL"}, {"&eye=left", "LL"}, {"&eye=RIGHT", "LL"}, {"&eye=right", "RRR"}, {"&eye=right&eye=left", "RRR"}};
  for (const auto& c : cases) {
    ViewClient view(server.port(), target(c.eye));
    EXPECT_EQ(view.body(part(c.img).size()), part(c.img)) << c.eye;
  }
}

TEST_F(MjpegView, EndsAtTheNextTickAfterTheConnectionIsRemoved) {
  conn->Type.store(StreamType::MJPEG);
  conn->publishFrame(image("x"));
  ViewClient view(server.port(), target());
  view.body(part("x").size());
  // Removing the connection from the registry ends the view with the zero chunk. The one-second
  // bound shows it ends promptly rather than hanging open.
  stream::DeleteConnection(key);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(view.ended());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(MjpegView, EndsWhenTheClientGoesAwayAlsoWhileIdle) {
  conn->Type.store(StreamType::MJPEG);  // no image: the view idles between ticks
  // OpenMjpegViews counts running views. The test waits up to 500 ms for the new view to be
  // counted before closing it.
  int before = handlers::OpenMjpegViews();
  {
    ViewClient view(server.port(), target());
    for (int i = 0; i < 100 && handlers::OpenMjpegViews() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handlers::OpenMjpegViews(), before + 1);
    view.close();
  }
  // Up to 1 s for the count to fall back, showing that a client leaving is noticed even while the
  // view only idles.
  for (int i = 0; i < 200 && handlers::OpenMjpegViews() != before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handlers::OpenMjpegViews(), before);

  // Also while images are flowing.
  conn->publishFrame(image(std::string(100000, 'j')));
  {
    ViewClient view(server.port(), target());
    view.body(200000);
    view.close();
  }
  for (int i = 0; i < 200 && handlers::OpenMjpegViews() != before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handlers::OpenMjpegViews(), before);
}

}  // namespace
