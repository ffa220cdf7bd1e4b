#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/exchange.hpp"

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

// "<ip with . and / as ->_<port>__<unix seconds><extension>"
std::string GenerateFilename(std::string_view cameraIP, std::int64_t cameraPort, std::string_view extension);

// Number of MJPEG live views currently open.
int OpenMjpegViews();

// A query value taken as a decimal integer with an optional sign; text that
// is not one (or does not fit) gives 0.
std::int64_t parsePortOrZero(std::string_view text);
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace handlers
