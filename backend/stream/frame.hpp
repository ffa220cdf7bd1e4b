#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "backend/stream/connection.hpp"

// Reassembly of stereo frames: each frame travels as a run of RTP packets
// with the stereo SSRC and one timestamp, the last one marked. A complete
// frame holds two little-endian 64-bit lengths L and R, then the left and the
// right JPEG image.
namespace stream {

// Identifies a frame in progress.
struct Key {
  std::uint32_t SSRC = 0;
  std::uint32_t Timestamp = 0;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.SSRC) << 32 | k.Timestamp);
  }
};

// A frame in progress: the payloads appended so far and when its first
// packet was handled.
struct Buffer {
  Bytes Buf;
  std::chrono::steady_clock::time_point First;

  // True when more than `timeout` has passed since First.
  [[nodiscard]] bool IsExpired(std::chrono::steady_clock::duration timeout,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    return now - First > timeout;
  }
};
Buffer NewBuffer();

// The reassembly table of one run of the stereo routine: the frames in
// progress, shared by the stream task (which appends) and the janitor (which
// evicts).
struct FrameTable {
  std::mutex mu;
  std::unordered_map<Key, Buffer, KeyHash> frames;  // guarded by mu
};

// The reassembly step for one packet: appends a copy of its payload to the
// frame of its SSRC and timestamp, starting that frame if needed. A packet
// with the marker bit completes the frame: it leaves the table and its bytes
// are returned, for processZYRAFrame to be called without the table's lock.
std::optional<Bytes> reassemble(FrameTable& table, const common::RtpPacket& packet);

// The janitor's sweep: drops the frames whose first packet is more than
// `maxAge` old.
void evictExpired(FrameTable& table, std::chrono::steady_clock::duration maxAge,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Splits a complete frame into its two images and publishes them together as
// views into the one frame buffer; while recording, the recorder gets
// copies. Frames whose lengths do not fit are dropped silently.
void processZYRAFrame(PraxenConnection& conn, Bytes payload);

}  // namespace stream
