/*
 * Validates the SDP type field of requests and builds the JSON envelope every handler replies
 * with, always status 200 as application/json. A failure is sent the same way, with Success false
 * and an Error object as its payload.
 */
#include "backend/handlers/types.hpp"

#include <algorithm>
#include <cctype>

#include "backend/common/json_writer.hpp"

namespace handlers {

base::Status assign(const boost::json::value& v, SdpType& out) {
  // A JSON null leaves out as it was and is not an error.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail("json: cannot unmarshal into an SDP type");
  std::string s(v.get_string().data(), v.get_string().size());
  // Compared after lowercasing, so "Offer" is accepted and stored as "offer". The error text
  // quotes the raw input, made valid UTF-8.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s != "offer" && s != "pranswer" && s != "answer" && s != "rollback") {
    return base::fail("invalid SDP type: " + common::toValidUtf8(std::string_view(v.get_string().data(), v.get_string().size())));
  }
  out.value = std::move(s);
  return {};
}

std::string CreateNewOKResponse(bool success, std::string_view payload) {
  return json::ObjectWriter().add("Success", success).add("Payload", payload).str();
}

std::string CreateNewErrorResponse(std::string_view message) {
  return CreateNewOKResponse(false, json::ObjectWriter().add("Error", message).str());
}

boost::asio::awaitable<void> sendJson(http::Exchange& ex, std::string body) {
  co_await ex.respond(http::Status::ok, std::move(body), http::Header{"Content-Type", "application/json"});
}

boost::asio::awaitable<void> sendFailMessage(http::Exchange& ex, std::string_view message) {
  co_await sendJson(ex, CreateNewErrorResponse(message));
}

}  // namespace handlers
