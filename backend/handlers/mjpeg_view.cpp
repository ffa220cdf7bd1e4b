#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>

#include "backend/handlers/handlers.hpp"
#include "backend/stream/manager.hpp"

namespace handlers {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto tickPeriod = 33ms;
std::atomic<int> openViews{0};

// Completes when the client has gone: its connection closed or failed. Any
// bytes it sends meanwhile are read and dropped.
asio::awaitable<void> clientGone(http::Exchange& ex) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await ex.stream().socket().async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) co_return;
  }
}

// One part per tick from the latest image, until no connection is registered
// under the key any more. Ticks lie on a fixed 33 ms grid; while a part is
// being written at most one tick waits, the others are dropped.
asio::awaitable<void> sendParts(http::Exchange& ex, std::string key, std::shared_ptr<stream::PraxenConnection> conn,
                                bool rightEye) {
  static constexpr std::string_view boundary = "--frame\r\n";
  static constexpr std::string_view partHeader = "Content-Type: image/jpeg\r\n\r\n";
  static constexpr std::string_view partEnd = "\r\n";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto grid0 = std::chrono::steady_clock::now();
  auto next = grid0 + tickPeriod;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec) co_return;
    const auto consumed = std::chrono::steady_clock::now();
    next = grid0 + ((consumed - grid0) / tickPeriod + 1) * tickPeriod;

    if (!stream::GetConnection(key).second) co_return;
    stream::Image image =
        conn->Type.load() == stream::StreamType::ZYRA ? conn->latestEye(rightEye) : conn->latestFrame();
    if (image.empty()) continue;
    auto bytes = image.bytes();
    std::array<asio::const_buffer, 4> part = {asio::buffer(boundary), asio::buffer(partHeader),
                                              asio::buffer(bytes.data(), bytes.size()), asio::buffer(partEnd)};
    // A failed write is not reported; the client's leaving ends the view.
    (void)co_await ex.writeChunk(part);
  }
}

}  // namespace

int OpenMjpegViews() { return openViews.load(); }

asio::awaitable<void> MJPEGHandler(http::Exchange& ex) {
  http::Query query(ex.rawQuery());
  std::string ip = query.get("ip");
  auto port = parseInteger(query.get("port"));
  const bool rightEye = query.get("eye") == "right";
  if (!port || ip.empty()) {
    co_await ex.respondText(http::Status::bad_request, "Invalid IP or Port");
    co_return;
  }
  std::string key = common::NewNetworkID(ip, *port).String();
  auto [conn, found] = stream::GetConnection(key);
  auto type = found ? conn->Type.load() : stream::StreamType::Unknown;
  if (!found || (type != stream::StreamType::MJPEG && type != stream::StreamType::ZYRA)) {
    co_await ex.respondText(http::Status::not_found, "Not found or invalid stream type");
    co_return;
  }
  if (!co_await ex.beginStream(http::Status::ok, http::Header{"Content-Type", "multipart/x-mixed-replace; boundary=frame"})) {
    co_return;
  }
  ++openViews;
  {
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other: the view stops as soon as the
    // client goes, also while idle between ticks.
    co_await (sendParts(ex, key, conn, rightEye) || clientGone(ex));
  }
  --openViews;
  co_await ex.endStream();
}

}  // namespace handlers
