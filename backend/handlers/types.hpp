#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json_reader.hpp"
#include "backend/http/exchange.hpp"

// The request envelope (base64 of the JSON text of a request record) and the
// answers of the POST endpoints.
namespace handlers {

namespace json = common::json;

// The "type" of a session description: one of offer, pranswer, answer,
// rollback, matched without regard to case and kept in lower case.
struct SdpType {
  std::string value;
};
base::Status assign(const boost::json::value& v, SdpType& out);

struct SessionDescription {
  SdpType type;
  std::string sdp;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &SessionDescription::type), json::field("sdp", &SessionDescription::sdp)};
  }
};

struct PeerConnectionRequest {
  std::string CameraIP;
  std::int64_t CameraPort = 0;
  handlers::SessionDescription SessionDescription;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("CameraIP", &PeerConnectionRequest::CameraIP),
                      json::field("CameraPort", &PeerConnectionRequest::CameraPort),
                      json::field("SessionDescription", &PeerConnectionRequest::SessionDescription)};
  }
};

struct RecordingToggleRequest {
  std::string CameraIP;
  std::int64_t CameraPort = 0;
  bool RecordFlag = false;
  std::int64_t FrameRate = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("CameraIP", &RecordingToggleRequest::CameraIP),
                      json::field("CameraPort", &RecordingToggleRequest::CameraPort),
                      json::field("RecordFlag", &RecordingToggleRequest::RecordFlag),
                      json::field("FrameRate", &RecordingToggleRequest::FrameRate)};
  }
};

struct RecordingStatusRequest {
  std::string CameraIP;
  std::int64_t CameraPort = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("CameraIP", &RecordingStatusRequest::CameraIP),
                      json::field("CameraPort", &RecordingStatusRequest::CameraPort)};
  }
};

// Decodes the envelope text into the record.
template <json::Record R>
base::Status Decode(std::string_view text, R& record) {
  auto bytes = common::decodeBase64(text);
  if (!bytes) return base::fail(bytes.error());
  return json::decode(*bytes, record);
}

// {"Success":<success>,"Payload":"<payload as a JSON string>"}
std::string CreateNewOKResponse(bool success, std::string_view payload);
// An envelope with "Success" false carrying {"Error":"<message>"}.
std::string CreateNewErrorResponse(std::string_view message);

// Answers 200 application/json with the body.
boost::asio::awaitable<void> sendJson(http::Exchange& ex, std::string body);
boost::asio::awaitable<void> sendFailMessage(http::Exchange& ex, std::string_view message);

enum class OnReadFailure { ErrorEnvelope, PlainText400 };

// Reads and decodes the request record. Returns nothing when the request has
// already been dealt with: an unreadable body is answered, an undecodable one
// aborts the request without an answer (with a diagnostic on standard error).
template <json::Record R>
boost::asio::awaitable<std::optional<R>> receiveRequest(http::Exchange& ex,
                                                        OnReadFailure onReadFailure = OnReadFailure::ErrorEnvelope) {
  auto body = co_await ex.readBody();
  if (!body) {
    if (onReadFailure == OnReadFailure::ErrorEnvelope) {
      co_await sendFailMessage(ex, "Error reading input");
    } else {
      co_await ex.respondText(http::Status::bad_request, "Failed to read body");
    }
    co_return std::nullopt;
  }
  R record{};
  if (auto st = Decode(*body, record); !st) {
    base::log::err("http: aborting request to " + ex.path() + ": " + st.error().text());
    ex.abort();
    co_return std::nullopt;
  }
  co_return record;
}

}  // namespace handlers
