#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "backend/common/file.hpp"
#include "backend/handlers/routes.hpp"
#include "backend/http/server.hpp"
#include "backend/stream/manager.hpp"
#include "backend/webrtcutil/webrtc.hpp"

namespace {

constexpr std::uint16_t BACKEND_PORT = 8569;
constexpr std::uint16_t SHARD_1_PORT = 8570;
constexpr std::uint16_t SHARD_2_PORT = 8571;
constexpr const char* HOST = "127.0.0.1";

// Prints the start message, binds the port and serves it; a failure to bind
// or to go on serving ends the process.
void serve(boost::asio::io_context& ioc, std::uint16_t port, http::Handler handler, const std::string& startMessage,
           const std::string& fatalPrefix) {
  base::log::out(startMessage);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(HOST), port);
  auto server = http::Server::listen(ioc, endpoint, std::move(handler));
  if (!server) base::log::fatal(fatalPrefix + server.error().text());
  (*server)->start([fatalPrefix](const base::Error& e) { base::log::fatal(fatalPrefix + e.text()); });
}

}  // namespace

int main(int argc, char** argv) {
  // A recording that reaches the file-size limit (ulimit -f) would otherwise
  // end the whole process; ignored, the write fails with EFBIG and only that
  // recording loses data, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  stream::InitManager();
  // Loads GStreamer and makes the DTLS certificate now, not at the first
  // viewer. Without it only the WebRTC view is unavailable.
  if (auto rtc = webrtcutil::Init(); !rtc) base::log::err("WebRTC view unavailable: " + rtc.error().text());
  http::Router router;
  std::string recordingDir = common::RecordingDirectory(argc > 1 ? argv[1] : nullptr, std::getenv("TMPDIR"));
  (void)common::CreateFolder(recordingDir);  // created again, and reported, before every recording
  handlers::RegisterRoutes(router, recordingDir);
  auto routes = std::make_shared<const http::Router>(std::move(router));

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);

  serve(ioc, SHARD_1_PORT, handlers::ShardHandler(routes),
        base::cat("Stream Shard 1 started at http://", HOST, ":", SHARD_1_PORT),
        base::cat("FATAL ERROR: Shard 1 failed to bind port ", SHARD_1_PORT,
                  ". Make sure no other process is using this port: "));
  serve(ioc, SHARD_2_PORT, handlers::ShardHandler(routes),
        base::cat("Stream Shard 2 started at http://", HOST, ":", SHARD_2_PORT),
        base::cat("FATAL ERROR: Shard 2 failed to bind port ", SHARD_2_PORT,
                  ". Make sure no other process is using this port: "));
  serve(ioc, BACKEND_PORT, handlers::MainHandler(routes), base::cat("Server started at http://", HOST, ":", BACKEND_PORT),
        base::cat("FATAL ERROR: Main server failed to bind port ", BACKEND_PORT, ": "));

  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
