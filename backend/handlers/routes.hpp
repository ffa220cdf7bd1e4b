#pragma once

#include <memory>
#include <string>

#include "backend/http/router.hpp"

namespace handlers {

// The recording directory, set once by RegisterRoutes before serving starts.
extern std::string OS_TEMP_DIR;

// Stores the recording directory and registers every endpoint's route.
void RegisterRoutes(http::Router& router, std::string tempDir);

// The stream shards' handler: the CORS filter in front of the router.
http::Handler ShardHandler(std::shared_ptr<const http::Router> router);
// The main port's handler: unclean paths are redirected before the CORS
// filter (with an HTML body for GET), then as on the shards.
http::Handler MainHandler(std::shared_ptr<const http::Router> router);

}  // namespace handlers
