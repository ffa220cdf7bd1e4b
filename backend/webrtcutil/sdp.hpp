#pragma once

#include <gst/sdp/sdp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/webrtcutil/gobj.hpp"
#include "base/error.hpp"

// SDP work that webrtcbin leaves to its user: reading the viewer's offer,
// choosing the H.264 format the camera's packets will be announced as, and
// trimming webrtcbin's answer to what the track really does.
namespace webrtcutil {

using SdpMessage = Owned<GstSDPMessage, gst_sdp_message_free>;

// Parses SDP text. GStreamer's parser accepts nearly anything, so this also
// insists on what every offer has: "v=0", an origin, a session name and at
// least one media section.
base::Result<SdpMessage> ParseSdp(std::string_view text);

// The H.264 format of an offer that the track is sent as.
struct H264Choice {
  std::uint8_t payloadType = 0;
  // Index of the offer's media section it was found in.
  unsigned mediaIndex = 0;
  // The offered format parameters (may be empty).
  std::string packetizationMode;
  std::string profileLevelId;
};

// Chooses among the H.264 formats of the first video section that offers
// any: webrtcbin matches formats by strict equality, and viewers differ (some
// offer only packetization-mode=1), so the format closest to the track's own
// wins: the same profile-level-id first, then the same packetization-mode,
// then the same level-asymmetry-allowed; on a tie the offer's own order.
base::Result<H264Choice> ChooseH264(const GstSDPMessage& offer);

// The value of one parameter in an "a=fmtp" parameter list
// ("key=value;key=value"), compared without regard to case; empty when absent.
std::string FmtpParameter(std::string_view params, std::string_view key);

// Removes every "a=rtcp-fb:" line: the track asks for no feedback.
std::string StripRtcpFeedback(std::string_view sdp);

// Names the track in media section mediaIndex: "a=msid:<label> <trackId>"
// after its "a=mid:" line (replacing any), and the same pair in its
// "a=ssrc:<n> msid:" lines, where webrtcbin puts its transceiver's name.
std::string NameTrack(std::string_view sdp, unsigned mediaIndex, std::string_view label, std::string_view trackId);

}  // namespace webrtcutil
