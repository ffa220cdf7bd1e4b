// Starting, stopping and asking about recordings through the real routes.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "backend/handlers/handlers.hpp"
#include "backend/handlers/routes.hpp"
#include "backend/stream/manager.hpp"
#include "http_client.hpp"
#include "test_server.hpp"
#include "testutil/capture.hpp"
#include "testutil/envelope.hpp"
#include "testutil/udp.hpp"

namespace {

namespace fs = std::filesystem;
using stream::StreamType;
using testutil::Capture;

// Compresses a uniform grey RGB picture (every byte 128) at 4:2:0 and quality 75, so the recorder
// finds a real width and height in its header.
std::vector<std::uint8_t> jpegOfSize(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<size_t>(width * height * 3), 128);
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 75, 0);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

std::vector<std::uint8_t> fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own recording directory, a server with the real routes and a connection
// registered under the camera's key. The handlers then find a camera without any device behind it.
class RecordEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a counter shared by all tests keep directories apart across test
    // processes and across tests in one process.
    dir = fs::path(::testing::TempDir()) / ("rec-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto r = std::make_shared<http::Router>();
    handlers::RegisterRoutes(*r, dir.string());
    server = std::make_unique<testutil::TestServer>(handlers::ShardHandler(r));
    auto c = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
    ASSERT_TRUE(c);
    conn = *c;
    stream::SetConnection(key, conn);
  }
  void TearDown() override {
    // Undoes SetUp: the key is unregistered, the connection closed and every recorded file
    // removed.
    stream::DeleteConnection(key);
    conn->Close();
    fs::remove_all(dir);
  }
  // Posts the record; returns the envelope's Success and parsed Payload.
  std::pair<bool, boost::json::object> post(std::string_view path, const std::string& json) {
    // The JSON travels base64-encoded in the body. The envelope carries Payload as a JSON string,
    // hence the second parse.
    auto a = testutil::exchangeRaw(server->port(), testutil::request("POST", path, "", testutil::base64(json)));
    EXPECT_EQ(a.status(), 200);
    auto env = boost::json::parse(a.body()).as_object();
    return {env.at("Success").as_bool(), boost::json::parse(env.at("Payload").as_string()).as_object()};
  }
  // Builds the start/stop body: RecordFlag true starts and false stops. FrameRate is 0 unless
  // given.
  std::string toggle(bool on, int frameRate = 0, std::string_view ip = "127.0.0.1") {
    return "{\"CameraIP\":\"" + std::string(ip) + "\",\"CameraPort\":" + std::to_string(port) +
           ",\"RecordFlag\":" + (on ? "true" : "false") + ",\"FrameRate\":" + std::to_string(frameRate) + "}";
  }
  std::string status() { return "{\"CameraIP\":\"127.0.0.1\",\"CameraPort\":" + std::to_string(port) + "}"; }
  // Starts a recording, or stops one when on is false, and returns the Filename of the reply,
  // which is empty when nothing changed.
  std::string startedFile(bool on = true, int frameRate = 0) {
    auto [ok, payload] = post("/Zk5fLm7CwR", toggle(on, frameRate));
    EXPECT_TRUE(ok);
    return std::string(payload.at("Filename").as_string());
  }

  // Declared inline so the static can be defined in the class. It only grows, across every test of
  // the fixture.
  static inline int counter = 0;
  fs::path dir;
  std::unique_ptr<testutil::TestServer> server;
  // Each fixture takes a free UDP port, and key is built from it.
  std::uint16_t port = testutil::freeUdpPort();
  std::string key = "127.0.0.1:" + std::to_string(port);
  std::shared_ptr<stream::PraxenConnection> conn;
};

TEST_F(RecordEndpoints, StartStatusStopOfAnUnrecognisedCamera) {
  Capture out(STDOUT_FILENO);
  auto before = std::time(nullptr);
  std::string name = startedFile();
  auto after = std::time(nullptr);
  std::smatch m;
  // Expected name: the IP with dots as dashes, an underscore, the port, two underscores, the start
  // time in Unix seconds and .h264. For example, port 5000 at time 12345 gives
  // 127-0-0-1_5000__12345.h264.
  ASSERT_TRUE(std::regex_match(name, m, std::regex("127-0-0-1_" + std::to_string(port) + "__([0-9]+)\\.h264"))) << name;
  auto t = std::stoll(m[1]);
  // The time in the name lies between clock readings taken before and after the start.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_TRUE(fs::exists(dir / name));
  // A FrameRate of 0 is reported as 30 frames a second.
  EXPECT_TRUE(out.waitFor("RECORDING STARTED AT: " + (dir / name).string() + " FPS: 30\n"));

  auto [ok, st] = post("/Jb8tGx3PnV", status());
  EXPECT_TRUE(ok);
  // Status gives the same seconds as the file name.
  EXPECT_EQ(st, (boost::json::object{{"RecordingStatus", true}, {"Timestamp", t}}));

  // A second start changes nothing.
  EXPECT_EQ(startedFile(), "");
  // The directory still holds only the first file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Stopping returns the name of the file just closed.
  EXPECT_EQ(startedFile(false), name);
  EXPECT_TRUE(out.waitFor("Stopped recording: " + name + "\n"));
  std::tie(ok, st) = post("/Jb8tGx3PnV", status());
  EXPECT_EQ(st, (boost::json::object{{"RecordingStatus", false}, {"Timestamp", -1}}));
  EXPECT_EQ(startedFile(false), "") << "nothing to stop";
}

TEST_F(RecordEndpoints, UnknownCameras) {
  // Port 1 has no registered connection, so starting fails.
  auto [ok, p] = post("/Zk5fLm7CwR", "{\"CameraIP\":\"127.0.0.1\",\"CameraPort\":1,\"RecordFlag\":true}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.at("Error").as_string(), "Error creating connection");
  std::tie(ok, p) = post("/Jb8tGx3PnV", "{\"CameraIP\":\"127.0.0.1\",\"CameraPort\":1}");
  EXPECT_TRUE(ok);
  // Status of an unknown camera is no error: it reads as not recording.
  EXPECT_EQ(p, (boost::json::object{{"RecordingStatus", false}, {"Timestamp", -1}}));
}

TEST_F(RecordEndpoints, MjpegCameraRecordsJpegFramesAtTheGivenRate) {
  Capture out(STDOUT_FILENO);
  // Setting the stream type before starting selects the .mjpeg extension.
  conn->Type.store(StreamType::MJPEG);
  std::string name = startedFile(true, 25);
  EXPECT_TRUE(name.ends_with(".mjpeg")) << name;
  EXPECT_TRUE(out.waitFor(" FPS: 25\n"));
  EXPECT_TRUE(conn->RecordingFlag.load());
  startedFile(false);
}

TEST_F(RecordEndpoints, StereoHeaderTakesTheLeftImagesSize) {
  Capture out(STDOUT_FILENO);
  conn->Type.store(StreamType::ZYRA);
  auto header = [&](const std::string& name) {
    auto b = fileBytes(dir / name);
    EXPECT_GE(b.size(), 27u);
    // Bytes 10-13 and 14-17 of the file hold width and height, little-endian, and byte 22 holds
    // the low byte of the frame rate.
    std::uint32_t w = b[10] | b[11] << 8 | b[12] << 16 | static_cast<std::uint32_t>(b[13]) << 24;
    std::uint32_t h = b[14] | b[15] << 8 | b[16] << 16 | static_cast<std::uint32_t>(b[17]) << 24;
    return std::make_tuple(w, h, static_cast<int>(b[22]));
  };
  // No image yet: the default size; FrameRate 0 stands for 30.
  std::string name = startedFile(true, 0);
  ASSERT_TRUE(name.ends_with(".zyra"));
  startedFile(false);
  EXPECT_EQ(header(name), std::make_tuple(1600u, 1200u, 30));

  auto jpeg = std::make_shared<const stream::Bytes>(jpegOfSize(1280, 720));
  conn->publishEyes(stream::Image::Whole(jpeg), stream::Image::Whole(jpeg));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new second, a new file name
  name = startedFile(true, 300);
  startedFile(false);
  // 300 = 256 + 44, so only 44 fits the header byte.
  EXPECT_EQ(header(name), std::make_tuple(1280u, 720u, 44)) << "300 frames a second keep their low 8 bits";

  // 100 bytes of value 7 are no JPEG, so the header falls back to 1600x1200 and a warning is
  // printed.
  auto garbage = std::make_shared<const stream::Bytes>(100, 7);
  conn->publishEyes(stream::Image::Whole(garbage), stream::Image::Whole(garbage));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  name = startedFile(true);
  startedFile(false);
  EXPECT_EQ(header(name), std::make_tuple(1600u, 1200u, 30));
  EXPECT_TRUE(out.waitFor("Warning: Could not decode JPEG config, using default resolution: "));
}

TEST_F(RecordEndpoints, RecordingDirectoryIsCreatedAgain) {
  fs::remove_all(dir);
  std::string name = startedFile();
  EXPECT_TRUE(fs::exists(dir / name));
  startedFile(false);
}

TEST_F(RecordEndpoints, FailuresClearTheFlag) {
  Capture out(STDOUT_FILENO);
  // The recording directory cannot be made: a file stands in its way.
  fs::create_directories(dir.parent_path());
  // Cleared first, so the plain file below takes the directory's place.
  fs::remove_all(dir);
  { std::ofstream(dir) << "x"; }
  auto [ok, p] = post("/Zk5fLm7CwR", toggle(true));
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.at("Error").as_string(), "Could not create temporary recording directory");
  EXPECT_FALSE(conn->RecordingFlag.load());
  EXPECT_TRUE(out.waitFor("Error: Could not create temp directory: ")) << out.text();
  // Removes the blocking file before the next case.
  fs::remove(dir);

  // A name the file system refuses. (Text that is no IP address keys the
  // connection by its port alone.)
  stream::SetConnection(":" + std::to_string(port), conn);
  // The C++ text holds backslash-u0000, which the JSON parser turns into a zero byte inside the
  // IP.
  std::tie(ok, p) = post("/Zk5fLm7CwR", toggle(true, 0, "a\\u0000b"));
  stream::DeleteConnection(":" + std::to_string(port));
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.at("Error").as_string(), "Could not start recorder");
  EXPECT_FALSE(conn->RecordingFlag.load());
  EXPECT_TRUE(out.waitFor("Error starting recorder: ")) << out.text();
  EXPECT_FALSE(fs::exists(dir / "a")) << "nothing made from the name cut at its zero byte";
}

// File names come only from IP, port and extension, with dots and slashes turned to dashes. So
// "../../etc/x" becomes "------etc-x" with no path separator left, while colons and a negative
// port stay as given.
TEST(GenerateFilename, NamesStayInsideTheRecordingDirectory) {
  auto t = std::to_string(std::time(nullptr));
  EXPECT_EQ(handlers::GenerateFilename("10.0.0.7", 5000, ".zyra"), "10-0-0-7_5000__" + t + ".zyra");
  EXPECT_EQ(handlers::GenerateFilename("../../etc/x", 1, ".h264"), "------etc-x_1__" + t + ".h264");
  EXPECT_EQ(handlers::GenerateFilename("fe80::1", -2, ".mjpeg"), "fe80::1_-2__" + t + ".mjpeg");
}

}  // namespace
