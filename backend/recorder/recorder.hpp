#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/recorder/h264_writer.hpp"
#include "backend/recorder/posix_file.hpp"
#include "backend/recorder/zyra_writer.hpp"
#include "base/error.hpp"

namespace recorder {

// Recorder states.
inline constexpr int CLOSED = 0;  // no recording
inline constexpr int OPEN = 1;    // a recording file is open

// Stereo pairs that may wait for the disk; further pairs are dropped.
inline constexpr std::size_t FrameQueueCapacity = 300;

// The left and right JPEG images of one stereo instant. A queued pair owns
// copies: the ingest side goes on replacing its own buffers.
struct FramePair {
  std::vector<std::uint8_t> Left;
  std::vector<std::uint8_t> Right;
};

// Records one camera connection, one recording at a time, as raw
// concatenated JPEG images ("MJPEG"), an H.264 Annex-B stream ("H264") or a
// stereo file ("ZYRA"). Images and packets are written at once on the
// caller's thread; stereo pairs go through a bounded queue to a recording
// thread of their own, so the stereo ingest never waits for the disk.
//
// Shared between threads (request handlers, the camera's stream thread, the
// recording thread): every field is guarded by mu_. Hold it through
// std::shared_ptr (NewRecorder); destruction closes a running recording and
// joins its thread.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a recording in fullPath. format is "MJPEG", "H264" or "ZYRA"
  // (exactly); fps < 1 means 30. Prints "RECORDING STARTED AT: <path> FPS: <rate>"
  // unless a recording is already running.
  base::Status Start(const std::string& fullPath, std::string_view format, std::int64_t fps, int width, int height);
  // Stops the running recording. A stereo recording first writes every pair
  // that was accepted into its queue, then closes its file; its thread has
  // ended when Close returns. The result is that of closing the file.
  base::Status Close();

  // One complete JPEG image of an "MJPEG" recording. A failed write leaves
  // nothing of the image in the file; the recording stays open.
  base::Status WriteMJPEG(std::span<const std::uint8_t> data);
  // One whole RTP packet of an "H264" recording.
  base::Status WriteH264(std::span<const std::uint8_t> bytePacket);
  // Copies one pair into the queue of a "ZYRA" recording without waiting
  // for the disk; drops it when no such recording runs or the queue is full.
  void WriteZYRA(std::span<const std::uint8_t> leftData, std::span<const std::uint8_t> rightData);

  [[nodiscard]] int State() const;
  // Unix seconds at which the running recording started; -1 when none.
  [[nodiscard]] std::int64_t Timestamp() const;
  [[nodiscard]] std::string SavePath() const;
  // The recording file's name without its directory, set by whoever
  // started the recording.
  [[nodiscard]] std::string Filename() const;
  void SetFilename(std::string filename);
  // Stereo pairs waiting for the disk.
  [[nodiscard]] std::size_t QueuedPairs() const;

 private:
  // The queue and stop signal of one stereo recording, shared with its
  // thread; all fields guarded by the recorder's mu_.
  struct FrameQueue {
    std::deque<FramePair> pairs;
    // Buffers of written pairs, reused by WriteZYRA: fresh 200 kB buffers
    // cost page faults on every pair, more than the copy itself. A pair is
    // only allocated when no spare one exists, so queued and spare pairs
    // together never exceed the queue's capacity plus the two in hand.
    std::vector<FramePair> spare;
    bool stopped = false;  // raised once, by Close
    bool writing = false;  // the thread is writing a pair it took, without mu_
    std::condition_variable changed;
  };

  void recordingLoop(std::shared_ptr<FrameQueue> queue);
  void reset();  // mu_ held

  mutable std::mutex mu_;
  std::optional<H264Writer> h264Writer_;
  std::optional<PosixFile> mjpegWriter_;
  std::unique_ptr<Writer> zyraWriter_;
  std::shared_ptr<FrameQueue> frameQueue_;
  std::thread recordingThread_;
  std::string savePath_;
  std::string filename_;
  int state_ = CLOSED;
  std::int64_t timestamp_ = -1;
};

// A recorder with no recording: CLOSED, Timestamp -1.
std::shared_ptr<Recorder> NewRecorder();

}  // namespace recorder
