/*
 * Keeps the registry as a function-local static, built on first use, guarded by a shared mutex:
 * lookups share the lock, stores and deletions hold it alone.
 */
#include "backend/stream/manager.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace stream {
namespace {

struct Registry {
  std::shared_mutex MapMutex;
  std::unordered_map<std::string, std::shared_ptr<PraxenConnection>> CameraConnections;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Only forces the static registry to be built now rather than on the first lookup.
void InitManager() { (void)registry(); }

std::pair<std::shared_ptr<PraxenConnection>, bool> GetConnection(const std::string& key) {
  auto& r = registry();
  std::shared_lock lock(r.MapMutex);
  auto it = r.CameraConnections.find(key);
  // A missing key gives a null pointer together with false.
  if (it == r.CameraConnections.end()) return {nullptr, false};
  return {it->second, true};
}

void SetConnection(const std::string& key, std::shared_ptr<PraxenConnection> conn) {
  auto& r = registry();
  std::unique_lock lock(r.MapMutex);
  r.CameraConnections[key] = std::move(conn);
}

void DeleteConnection(const std::string& key) {
  std::shared_ptr<PraxenConnection> removed;  // released after the lock
  auto& r = registry();
  std::unique_lock lock(r.MapMutex);
  if (auto it = r.CameraConnections.find(key); it != r.CameraConnections.end()) {
    removed = std::move(it->second);
    r.CameraConnections.erase(it);
  }
}

}  // namespace stream
