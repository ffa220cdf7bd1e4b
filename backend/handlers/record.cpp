/*
 * Starts and stops recording on a camera's connection and reports its state. The connection's
 * atomic RecordingFlag decides who acts: exchange lets exactly one of several simultaneous starts
 * or stops go on, and each failed start stores false again. A started recording writes into
 * OS_TEMP_DIR under a name built from the camera's address and the current time, and the recorder
 * keeps that name so the stop request can return it.
 */
#include <ctime>

#include "base/jpeg_header.hpp"
#include "base/log.hpp"
#include "backend/common/file.hpp"
#include "backend/common/json_writer.hpp"
#include "backend/handlers/handlers.hpp"
#include "backend/handlers/routes.hpp"
#include "backend/handlers/types.hpp"
#include "backend/stream/manager.hpp"

namespace handlers {

namespace {

// Used when a stereo camera's picture size cannot be learnt.
constexpr int DEFAULT_WIDTH = 1600;
constexpr int DEFAULT_HEIGHT = 1200;

// The extension used in the generated file name, and the format string handed to the recorder's
// Start.
struct RecordingChoice {
  const char* extension;
  const char* format;
};

// Unknown and any other unlisted type fall back to H264.
RecordingChoice chooseRecording(stream::StreamType type) {
  switch (type) {
    case stream::StreamType::MJPEG: return {".mjpeg", "MJPEG"};
    case stream::StreamType::ZYRA: return {".zyra", "ZYRA"};
    default: return {".h264", "H264"};
  }
}

std::string toggleAnswer(std::string_view filename) {
  return CreateNewOKResponse(true, json::ObjectWriter().add("Filename", filename).str());
}

}  // namespace

std::string GenerateFilename(std::string_view cameraIP, std::int64_t cameraPort, std::string_view extension) {
  std::string ip(cameraIP);
  // "/" too, so that a name never leaves the recording directory.
  for (char& c : ip) {
    if (c == '.' || c == '/') c = '-';
  }
  return base::cat(ip, '_', cameraPort, "__", static_cast<std::int64_t>(std::time(nullptr)), extension);
}

boost::asio::awaitable<void> recordToggleHandler(http::Exchange& ex) {
  auto req = co_await receiveRequest<RecordingToggleRequest>(ex);
  if (!req) co_return;
  auto [conn, found] = stream::GetConnection(common::NewNetworkID(req->CameraIP, req->CameraPort).String());
  if (!found) {
    co_await sendFailMessage(ex, "Error creating connection");
    co_return;
  }
  auto& recorder = *conn->FileRecorder;

  if (!req->RecordFlag) {
    // exchange returns the earlier value: false means nothing was recording, so the answer carries
    // an empty filename and the recorder is left alone.
    if (!conn->RecordingFlag.exchange(false)) {
      co_await sendJson(ex, toggleAnswer(""));
      co_return;
    }
    // Read before Close so the answer can name the file just finished.
    std::string filename = recorder.Filename();
    (void)recorder.Close();  // a recorder already closed with its connection is no news
    base::log::out("Stopped recording: " + filename);
    co_await sendJson(ex, toggleAnswer(filename));
    co_return;
  }

  // Of two simultaneous start requests exactly one goes on.
  if (conn->RecordingFlag.exchange(true)) {
    co_await sendJson(ex, toggleAnswer(""));
    co_return;
  }
  const auto type = conn->Type.load();
  const auto choice = chooseRecording(type);
  int width = DEFAULT_WIDTH;
  int height = DEFAULT_HEIGHT;
  std::string filename = GenerateFilename(req->CameraIP, req->CameraPort, choice.extension);
  // Only a stereo stream measures its size, from the left eye's latest JPEG header. An empty image
  // keeps the defaults silently, and an unreadable header logs a warning.
  if (type == stream::StreamType::ZYRA) {
    stream::Image left = conn->latestEye(false);
    if (!left.empty()) {
      if (auto size = base::ReadJpegSize(left.bytes())) {
        width = size->width;
        height = size->height;
      } else {
        base::log::out("Warning: Could not decode JPEG config, using default resolution: " + size.error().text());
      }
    }
  }
  if (auto made = common::CreateFolder(OS_TEMP_DIR); !made) {
    base::log::out("Error: Could not create temp directory: " + made.error().text());
    // Without resetting the flag, every later start would be answered as if a recording were
    // already running.
    conn->RecordingFlag.store(false);
    co_await sendFailMessage(ex, "Could not create temporary recording directory");
    co_return;
  }
  if (auto started = recorder.Start(common::joinPath(OS_TEMP_DIR, filename), choice.format, req->FrameRate, width, height);
      !started) {
    base::log::out("Error starting recorder: " + started.error().text());
    conn->RecordingFlag.store(false);
    co_await sendFailMessage(ex, "Could not start recorder");
    co_return;
  }
  // Stored only once Start has succeeded, for the stop answer to return.
  recorder.SetFilename(filename);
  co_await sendJson(ex, toggleAnswer(filename));
}

boost::asio::awaitable<void> recordStatusHandler(http::Exchange& ex) {
  auto req = co_await receiveRequest<RecordingStatusRequest>(ex);
  if (!req) co_return;
  auto [conn, found] = stream::GetConnection(common::NewNetworkID(req->CameraIP, req->CameraPort).String());
  bool recording = found && conn->RecordingFlag.load();
  // A missing connection reports false and a timestamp of -1.
  std::int64_t timestamp = found ? conn->FileRecorder->Timestamp() : -1;
  co_await sendJson(ex, CreateNewOKResponse(true, json::ObjectWriter()
                                                      .add("RecordingStatus", recording)
                                                      .add("Timestamp", timestamp)
                                                      .str()));
}

}  // namespace handlers
