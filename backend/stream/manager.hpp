#pragma once

#include <memory>
#include <string>
#include <utility>

#include "backend/stream/connection.hpp"

// The process-wide registry of camera connections, keyed by the text form of
// their address. Each call takes the registry's lock for its one map
// operation only.
namespace stream {

void InitManager();
std::pair<std::shared_ptr<PraxenConnection>, bool> GetConnection(const std::string& key);
// Stores the record, replacing one already there without closing it.
void SetConnection(const std::string& key, std::shared_ptr<PraxenConnection> conn);
// Removes the key (a missing key is no error) without closing the record.
void DeleteConnection(const std::string& key);

}  // namespace stream
