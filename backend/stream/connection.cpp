/*
 * Implements the connection record's small operations: naming stream types, building a record with
 * its socket and a new recorder, shutting it down, and the locked getters and setters for the
 * published pictures and the cut-off flag. Readers take shared locks and writers exclusive ones,
 * so live views can read while the stream task publishes; copying an Image copies only its shared
 * buffer pointer and bounds.
 */
#include "backend/stream/connection.hpp"

#include <mutex>

namespace stream {

std::string_view StreamTypeName(StreamType t) {
  switch (t) {
    case StreamType::MJPEG: return "MJPEG";
    case StreamType::H264: return "H264";
    case StreamType::ZYRA: return "ZYRA";
    case StreamType::Unknown: break;
  }
  // Unknown, and any value outside the enumerators, ends up here.
  return "Unknown";
}

PraxenConnection::PraxenConnection(common::NetworkID id, std::shared_ptr<common::UdpListener> listener)
    : NetworkID(std::move(id)), Listener(std::move(listener)), FileRecorder(recorder::NewRecorder()) {}

base::Result<std::shared_ptr<PraxenConnection>> NewPraxenConn(const common::NetworkID& address) {
  auto listener = common::CreateUDPListener(address);
  if (!listener) return base::fail(listener.error());
  return std::make_shared<PraxenConnection>(address, std::move(*listener));
}

void PraxenConnection::Close() {
  (void)FileRecorder->Close();  // an idle recorder refuses; that is fine
  // The pointer is loaded once into pc, so the test and the call see the same peer connection.
  if (auto pc = PeerConnection.load()) (void)pc->Close();
  if (Listener) Listener->Close();
}

Image PraxenConnection::latestFrame() const {
  std::shared_lock lock(FrameMutex);
  return LatestFrame;
}

void PraxenConnection::publishFrame(Image image) {
  std::unique_lock lock(FrameMutex);
  LatestFrame = std::move(image);
}

Image PraxenConnection::latestEye(bool right) const {
  std::shared_lock lock(ZYRAMutex);
  return right ? LatestRightFrame : LatestLeftFrame;
}

// Both eyes change under one lock, so a reader never pairs a left image of one frame with a right
// image of another.
void PraxenConnection::publishEyes(Image left, Image right) {
  std::unique_lock lock(ZYRAMutex);
  LatestLeftFrame = std::move(left);
  LatestRightFrame = std::move(right);
}

bool PraxenConnection::isCutoff() const {
  std::shared_lock lock(CutOffMutex);
  return IsCutoff;
}

}  // namespace stream
