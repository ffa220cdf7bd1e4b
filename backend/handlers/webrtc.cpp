#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/json_writer.hpp"
#include "backend/handlers/handlers.hpp"
#include "backend/handlers/types.hpp"
#include "backend/stream/manager.hpp"
#include "backend/webrtcutil/webrtc.hpp"

// GCC 12 flags Asio's own coroutine-frame allocator as mismatched in this
// file (a false positive of -Wmismatched-new-delete with coroutines).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace handlers {

namespace asio = boost::asio;

namespace {

// Waits for the completion without holding a request thread: its callback
// wakes this coroutine through a timer on the coroutine's own executor.
asio::awaitable<void> awaitCompletion(const webrtcutil::Completion& done) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  done.OnDone([wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::function<void()> closeListenerIfCurrent(const std::shared_ptr<stream::PraxenConnection>& conn,
                                             const webrtcutil::PeerConnection* pc) {
  return [weak = std::weak_ptr(conn), pc] {
    // A record that is gone was closed, its socket with it.
    auto c = weak.lock();
    if (c && c->PeerConnection.load().get() == pc) c->Listener->Close();
  };
}

asio::awaitable<void> webRTCHandler(http::Exchange& ex) {
  auto req = co_await receiveRequest<PeerConnectionRequest>(ex);
  if (!req) co_return;
  auto [conn, found] = stream::GetConnection(common::NewNetworkID(req->CameraIP, req->CameraPort).String());
  if (!found) {
    co_await sendFailMessage(ex, "Camera connection not initialized. Call /connect first.");
    co_return;
  }
  if (conn->Type.load() != stream::StreamType::H264) {
    co_await sendFailMessage(ex, "This camera isn't H264");
    co_return;
  }
  auto pc = webrtcutil::CreatePeerConnection();
  if (!pc) {
    co_await sendFailMessage(ex, "Error creating connection");
    co_return;
  }
  auto track = webrtcutil::AddVideoTrack(**pc);
  if (!track) {
    co_await sendFailMessage(ex, "Error with RTC video");
    co_return;
  }
  // From here on the camera's packets go to the new viewer; an earlier peer
  // connection of this camera is left as it is.
  conn->VideoTrack.store(*track);
  conn->PeerConnection.store(*pc);
  webrtcutil::PeerConnectionState(**pc, closeListenerIfCurrent(conn, pc->get()));

  auto type = webrtcutil::ParseSdpType(req->SessionDescription.type.value);
  webrtcutil::SessionDescription offer{type.value_or(webrtcutil::SdpType::Offer), req->SessionDescription.sdp};
  if (!type || !(*pc)->SetRemoteDescription(offer)) {
    co_await sendFailMessage(ex, "Error with RTC offer");
    co_return;
  }
  auto answer = (*pc)->CreateAnswer();
  if (!answer) {
    co_await sendFailMessage(ex, "Error with RTC answer");
    co_return;
  }
  auto gathered = (*pc)->GatheringComplete();
  if (!(*pc)->SetLocalDescription(*answer)) {
    co_await sendFailMessage(ex, "Error with RTC local");
    co_return;
  }
  co_await awaitCompletion(gathered);
  auto local = (*pc)->LocalDescription();
  if (!local) {
    co_await sendFailMessage(ex, "Error with RTC sdp");
    co_return;
  }
  std::string description = json::ObjectWriter()
                                .add("type", webrtcutil::SdpTypeName(local->type))
                                .add("sdp", local->sdp)
                                .str();
  co_await sendJson(ex, CreateNewOKResponse(true, json::ObjectWriter().addRaw("SessionDescription", description).str()));
}

}  // namespace handlers
