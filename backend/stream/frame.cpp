#include "backend/stream/frame.hpp"

namespace stream {
namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Buffer NewBuffer() { return Buffer{{}, std::chrono::steady_clock::now()}; }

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
