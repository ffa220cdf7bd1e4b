/*
 * Implements stereo frame reassembly: packets are grouped by SSRC and RTP timestamp in a table
 * guarded by its mutex, the marker packet hands the finished bytes back, and processZYRAFrame
 * splits them into the left and right images. The janitor's evictExpired works on the same table
 * under the same mutex.
 */
#include "backend/stream/frame.hpp"

namespace stream {
namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Folds from the last byte down, so byte 0 ends up lowest; bytes 05 00 00 00 00 00 00 00 give 5.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Buffer NewBuffer() { return Buffer{{}, std::chrono::steady_clock::now()}; }

std::optional<Bytes> reassemble(FrameTable& table, const common::RtpPacket& packet) {
  std::lock_guard lock(table.mu);
  Key key{packet.ssrc, packet.timestamp};
  auto it = table.frames.find(key);
  if (it == table.frames.end()) it = table.frames.emplace(key, NewBuffer()).first;
  it->second.Buf.insert(it->second.Buf.end(), packet.payload.begin(), packet.payload.end());
  // Without the marker the frame stays in the table; a repeated packet is appended a second time.
  if (!packet.marker) return std::nullopt;
  Bytes complete = std::move(it->second.Buf);
  table.frames.erase(it);
  return complete;
}

void evictExpired(FrameTable& table, std::chrono::steady_clock::duration maxAge,
                  std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(table.mu);
  std::erase_if(table.frames, [&](const auto& kv) { return kv.second.IsExpired(maxAge, now); });
}

void processZYRAFrame(PraxenConnection& conn, Bytes payload) {
  const std::size_t size = payload.size();
  if (size < 16) return;
  const std::uint64_t left = le64(payload.data());
  const std::uint64_t right = le64(payload.data() + 8);
  // Written so that huge lengths cannot wrap around.
  if (left > size - 16 || right > size - 16 - left) return;
  auto frame = std::make_shared<const Bytes>(std::move(payload));
  Image leftData{frame, 16, static_cast<std::size_t>(left)};
  Image rightData{frame, 16 + static_cast<std::size_t>(left), static_cast<std::size_t>(right)};
  conn.publishEyes(leftData, rightData);
  if (conn.RecordingFlag.load()) conn.FileRecorder->WriteZYRA(leftData.bytes(), rightData.bytes());
}

}  // namespace stream
