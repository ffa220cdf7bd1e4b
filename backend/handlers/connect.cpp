#include <mutex>
#include <thread>
#include <unordered_map>

#include "backend/common/json_writer.hpp"
#include "backend/handlers/handlers.hpp"
#include "backend/handlers/types.hpp"
#include "backend/stream/manager.hpp"
#include "backend/stream/routines.hpp"

namespace handlers {
namespace {

// Serialises what connect and stop do to one key, so that two requests for
// the same camera never interleave their look-up, close, removal and
// creation (a later connect then replaces the earlier connection instead of
// failing on the still-bound port, and a stop never removes a connection it
// did not close).
class KeyLocks {
 public:
  std::shared_ptr<std::mutex> forKey(const std::string& key) {
    std::lock_guard lock(mu_);
    if (++calls_ % 256 == 0) std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
    auto& weak = locks_[key];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::mutex>();
      weak = strong;
    }
    return strong;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
  unsigned calls_ = 0;
};

KeyLocks& keyLocks() {
  static KeyLocks locks;
  return locks;
}

// Closes and removes any connection under the key, then creates, stores and
// starts the new one. False when its socket cannot be made.
bool replaceConnection(const std::string& key, const common::NetworkID& address) {
  auto keyMutex = keyLocks().forKey(key);
  std::lock_guard lock(*keyMutex);
  if (auto [old, found] = stream::GetConnection(key); found) {
    old->Close();
    stream::DeleteConnection(key);
  }
  auto conn = stream::NewPraxenConn(address);
  if (!conn) return false;
  stream::SetConnection(key, *conn);
  std::thread([c = *conn] { stream::StartStream(c); }).detach();
  return true;
}

bool stopConnection(const std::string& key) {
  auto keyMutex = keyLocks().forKey(key);
  std::lock_guard lock(*keyMutex);
  auto [conn, found] = stream::GetConnection(key);
  if (!found) return false;
  base::log::out("STOP COMMAND: Closing connection " + key);
  conn->Close();
  stream::DeleteConnection(key);
  return true;
}

}  // namespace

boost::asio::awaitable<void> connectHandler(http::Exchange& ex) {
  auto req = co_await receiveRequest<PeerConnectionRequest>(ex);
  if (!req) co_return;
  auto address = common::NewNetworkID(req->CameraIP, req->CameraPort);
  std::string key = address.String();
  base::log::out("CONNECT: Created connection for " + key);
  if (!replaceConnection(key, address)) {
    co_await sendFailMessage(ex, "Error creating connection");
    co_return;
  }
  co_await sendJson(ex, json::PlainObject().add("status", "analyzing").str());
}

boost::asio::awaitable<void> statusHandler(http::Exchange& ex) {
  auto req = co_await receiveRequest<PeerConnectionRequest>(ex, OnReadFailure::PlainText400);
  if (!req) co_return;
  std::string key = common::NewNetworkID(req->CameraIP, req->CameraPort).String();
  auto [conn, found] = stream::GetConnection(key);
  base::log::out(base::cat("STATUS: Checking connection for ", key, ". Exists? ", found));
  json::PlainObject answer;
  if (found) {
    answer.add("ready", conn->Ready.load()).add("type", stream::StreamTypeName(conn->Type.load()));
  } else {
    answer.add("error", "not_found").add("ready", false);
  }
  co_await sendJson(ex, answer.str());
}

boost::asio::awaitable<void> stopConnectionHandler(http::Exchange& ex) {
  auto req = co_await receiveRequest<PeerConnectionRequest>(ex);
  if (!req) co_return;
  std::string key = common::NewNetworkID(req->CameraIP, req->CameraPort).String();
  json::PlainObject answer;
  if (stopConnection(key)) {
    answer.add("success", true);
  } else {
    answer.add("error", "not_found").add("success", false);
  }
  co_await sendJson(ex, answer.str());
}

}  // namespace handlers
