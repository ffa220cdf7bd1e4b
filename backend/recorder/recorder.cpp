#include "backend/recorder/recorder.hpp"

#include <chrono>
#include <system_error>

#include "backend/common/rtp.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace recorder {

std::shared_ptr<Recorder> NewRecorder() { return std::make_shared<Recorder>(); }

Recorder::~Recorder() {
  // Nobody else holds the recorder any more; only its own thread may still run.
  (void)Close();
}

base::Status Recorder::Start(const std::string& fullPath, std::string_view format, std::int64_t fps, int width,
                             int height) {
  std::lock_guard lock(mu_);
  if (state_ == OPEN) return base::fail("recorder is already open");
  savePath_ = fullPath;
  const std::int64_t rate = fps >= 1 ? fps : 30;
  base::log::out(base::cat("RECORDING STARTED AT: ", fullPath, " FPS: ", rate));
  timestamp_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();

  if (format == "ZYRA") {
    // The header holds 32-bit sizes and an 8-bit rate: the values wrap.
    auto writer = NewWriter(fullPath, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                            static_cast<std::uint8_t>(rate));
    if (!writer) return base::fail(std::move(writer.error()));
    auto zyra = std::make_unique<Writer>(std::move(*writer));
    auto queue = std::make_shared<FrameQueue>();
    try {
      recordingThread_ = std::thread(&Recorder::recordingLoop, this, queue);
    } catch (const std::system_error& e) {
      (void)zyra->Close();
      return base::fail(base::Error::wrap("failed to start the recording thread", base::Error::system(e.code())));
    }
    zyraWriter_ = std::move(zyra);
    frameQueue_ = std::move(queue);
    state_ = OPEN;
    return {};
  }
  if (format == "H264") {
    auto writer = NewH264Writer(fullPath);
    if (!writer) return base::fail(std::move(writer.error()));
    h264Writer_.emplace(std::move(*writer));
    state_ = OPEN;
    return {};
  }
  if (format == "MJPEG") {
    auto file = PosixFile::Create(fullPath);
    if (!file) return base::fail(std::move(file.error()));
    mjpegWriter_.emplace(std::move(*file));
    state_ = OPEN;
    return {};
  }
  return base::fail("invalid format type");
}

base::Status Recorder::Close() {
  std::unique_lock lock(mu_);
  if (state_ == CLOSED) return base::fail("recorder is already closed");

  // One locked step: raise the stop signal, take the stereo writer, its queue
  // and thread away from the recorder, and reset it. From here on ingest
  // finds the recorder CLOSED and never waits for what follows.
  std::shared_ptr<FrameQueue> queue = std::move(frameQueue_);
  std::unique_ptr<Writer> zyra = std::move(zyraWriter_);
  std::thread thread = std::move(recordingThread_);
  if (queue) {
    queue->stopped = true;
    queue->changed.notify_all();
  }
  base::Status result;
  if (h264Writer_) {
    result = h264Writer_->Close();
  } else if (mjpegWriter_) {
    result = mjpegWriter_->Close();
  }
  reset();

  std::deque<FramePair> rest;
  if (queue) {
    // The thread may be writing the pair it took last; once it is done it
    // sees the stop signal and takes nothing more, so what is still queued
    // belongs to this Close, in order.
    queue->changed.wait(lock, [&] { return !queue->writing; });
    rest.swap(queue->pairs);
  }
  lock.unlock();

  if (zyra) {
    for (const FramePair& pair : rest) (void)zyra->WriteFrames(pair.Left, pair.Right);
    result = zyra->Close();
  }
  if (thread.joinable()) thread.join();
  return result;
}

void Recorder::reset() {
  h264Writer_.reset();
  mjpegWriter_.reset();
  zyraWriter_.reset();
  frameQueue_.reset();
  savePath_.clear();
  filename_.clear();
  state_ = CLOSED;
  timestamp_ = -1;
}

base::Status Recorder::WriteMJPEG(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (state_ != OPEN || !mjpegWriter_) return base::fail("[MJPEG Recording] writer closer or not initialized");
  // An image cut short would sit in front of every image written after it.
  return mjpegWriter_->WriteWhole(data);
}

base::Status Recorder::WriteH264(std::span<const std::uint8_t> bytePacket) {
  std::lock_guard lock(mu_);
  if (state_ != OPEN || !h264Writer_) return base::fail("writer is closed");
  auto packet = common::ParseRtp(bytePacket);
  if (!packet) return base::fail("[H264 Recording] error decoding RTP packet");
  return h264Writer_->WritePacket(*packet);
}

void Recorder::WriteZYRA(std::span<const std::uint8_t> leftData, std::span<const std::uint8_t> rightData) {
  auto accepting = [this] {
    return state_ == OPEN && frameQueue_ && frameQueue_->pairs.size() < FrameQueueCapacity;
  };
  FramePair pair;
  {
    std::lock_guard lock(mu_);
    if (!accepting()) return;  // spare the copies
    if (auto& spare = frameQueue_->spare; !spare.empty()) {
      pair = std::move(spare.back());
      spare.pop_back();
    }
  }
  // Copied outside the lock; freed after it is released if refused below.
  pair.Left.assign(leftData.begin(), leftData.end());
  pair.Right.assign(rightData.begin(), rightData.end());
  std::lock_guard lock(mu_);
  if (!accepting()) return;
  frameQueue_->pairs.push_back(std::move(pair));
  frameQueue_->changed.notify_all();
}

void Recorder::recordingLoop(std::shared_ptr<FrameQueue> queue) {
  std::unique_lock lock(mu_);
  for (;;) {
    queue->changed.wait(lock, [&] { return queue->stopped || !queue->pairs.empty(); });
    // Close writes the pairs left behind; a pair is only ever taken from the
    // queue under mu_, so each is written exactly once and in order.
    if (queue->stopped) return;
    FramePair pair = std::move(queue->pairs.front());
    queue->pairs.pop_front();
    Writer* writer = zyraWriter_.get();
    if (writer == nullptr) continue;
    // Written without mu_, so that ingest and the request handlers never
    // wait for the disk. Close takes the writer away under mu_ but does not
    // touch it while this flag is set.
    queue->writing = true;
    lock.unlock();
    (void)writer->WriteFrames(pair.Left, pair.Right);  // a failed write loses this pair only
    lock.lock();
    queue->spare.push_back(std::move(pair));
    queue->writing = false;
    queue->changed.notify_all();
  }
}

int Recorder::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::int64_t Recorder::Timestamp() const {
  std::lock_guard lock(mu_);
  return timestamp_;
}

std::string Recorder::SavePath() const {
  std::lock_guard lock(mu_);
  return savePath_;
}

std::string Recorder::Filename() const {
  std::lock_guard lock(mu_);
  return filename_;
}

void Recorder::SetFilename(std::string filename) {
  std::lock_guard lock(mu_);
  filename_ = std::move(filename);
}

std::size_t Recorder::QueuedPairs() const {
  std::lock_guard lock(mu_);
  return frameQueue_ ? frameQueue_->pairs.size() : 0;
}

}  // namespace recorder
