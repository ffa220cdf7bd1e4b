/*
 * Parses integer query values and answers stream-health requests with the camera connection's
 * cut-off state, stream type and bitrate. parseInteger accepts only an optional sign followed by
 * decimal digits that fit in int64, and parsePortOrZero turns every failure into 0.
 */
#include <charconv>
#include <limits>

#include "backend/common/json_writer.hpp"
#include "backend/handlers/handlers.hpp"
#include "backend/handlers/types.hpp"
#include "backend/stream/manager.hpp"

namespace handlers {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // from_chars for an unsigned type takes no sign, so a second sign as in "+-5" fails. An overflow
  // or trailing text also gives no value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The magnitude max+1 fits only when negative: "-9223372036854775808" yields the int64
    // minimum.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t parsePortOrZero(std::string_view text) { return parseInteger(text).value_or(0); }

boost::asio::awaitable<void> StreamHealthHandler(http::Exchange& ex) {
  http::Query query(ex.rawQuery());
  std::string key = common::NewNetworkID(query.get("ip"), parsePortOrZero(query.get("port"))).String();
  auto [conn, found] = stream::GetConnection(key);
  json::ObjectWriter health;
  // A missing connection is reported as cut off, with an empty type and zero bitrate.
  if (!found) {
    health.add("isCutOff", true).add("streamType", "").addNumber("bitrate", 0);
  } else {
    health.add("isCutOff", conn->isCutoff())
        .add("streamType", stream::StreamTypeName(conn->Type.load()))
        .addNumber("bitrate", conn->BitrateMbps.load());
  }
  co_await sendJson(ex, health.str() + "\n");
}

}  // namespace handlers
