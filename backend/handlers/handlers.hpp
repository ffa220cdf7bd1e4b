#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/exchange.hpp"
#include "backend/stream/connection.hpp"

// The endpoints. Each answers its request exactly once.
namespace handlers {

boost::asio::awaitable<void> connectHandler(http::Exchange& ex);
boost::asio::awaitable<void> statusHandler(http::Exchange& ex);
boost::asio::awaitable<void> stopConnectionHandler(http::Exchange& ex);
boost::asio::awaitable<void> StreamHealthHandler(http::Exchange& ex);
boost::asio::awaitable<void> MJPEGHandler(http::Exchange& ex);
boost::asio::awaitable<void> webRTCHandler(http::Exchange& ex);
boost::asio::awaitable<void> recordToggleHandler(http::Exchange& ex);
boost::asio::awaitable<void> recordStatusHandler(http::Exchange& ex);

// What a viewer's failure or close does to its camera: the camera's socket is
// closed, ending reception, but only while that viewer is still the camera's
// current one. A viewer replaced by a later offer (a reloaded page) must not
// cut off the stream of the viewer watching now. The record is held weakly:
// the peer connection it owns keeps this handler.
std::function<void()> closeListenerIfCurrent(const std::shared_ptr<stream::PraxenConnection>& conn,
                                             const webrtcutil::PeerConnection* pc);

// "<ip with . and / as ->_<port>__<unix seconds><extension>"
std::string GenerateFilename(std::string_view cameraIP, std::int64_t cameraPort, std::string_view extension);

// Number of MJPEG live views currently open.
int OpenMjpegViews();

// A query value taken as a decimal integer with an optional sign; text that
// is not one (or does not fit) gives 0.
std::int64_t parsePortOrZero(std::string_view text);
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace handlers
