"""A WebRTC viewer on aiortc, driven over standard input and output by the
end-to-end tests: it prints "offer <base64 SDP>" (an H.264 receive-only
offer with its candidates), reads "answer <base64 SDP>", then reports
"frame <width>x<height>" for every decoded frame until it is killed or its
input ends. It offers loopback candidates only, so its traffic stays on
this machine. With --send-audio it also sends a silent audio track, as a
viewer with a microphone would."""

import asyncio
import base64
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack

# aioice leaves loopback out of its host candidates; the tests run where
# loopback is the only interface.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    if "--send-audio" in sys.argv:
        pc.addTrack(AudioStreamTrack())

    @pc.on("iceconnectionstatechange")
    def on_state():
        say("ice " + pc.iceConnectionState)

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                say("frame %dx%d" % (frame.width, frame.height))

        asyncio.ensure_future(pull())

    await pc.setLocalDescription(await pc.createOffer())
    say("offer " + base64.b64encode(pc.localDescription.sdp.encode()).decode())

    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().split()
        if words and words[0] == "answer":
            sdp = base64.b64decode(words[1]).decode()
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        elif words and words[0] == "close":
            await pc.close()
            say("closed")
    await pc.close()


asyncio.run(main())
