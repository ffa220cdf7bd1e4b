"""Many aiortc viewers in one process, for the WebRTC benchmark: prints
"offer <i> <base64 SDP>" for each, reads "answer <i> <base64 SDP>" lines, and
answers "frames <total>" to a "count" line. Frames are reassembled but not
decoded (a decoder that does nothing), so that the viewers cost little of
the machine the answerer is measured on. Loopback candidates only."""

import asyncio
import base64
import sys

import aioice.ice
import aiortc.codecs
import aiortc.rtcrtpreceiver
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

frames = 0


class CountingDecoder:
    def decode(self, encoded_frame):
        global frames
        frames += 1
        return []


aiortc.rtcrtpreceiver.get_decoder = lambda codec: CountingDecoder()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main(count):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pcs = []
    for i in range(count):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        pc.addTransceiver("video", direction="recvonly")
        await pc.setLocalDescription(await pc.createOffer())
        pcs.append(pc)
        say("offer %d %s" % (i, base64.b64encode(pc.localDescription.sdp.encode()).decode()))
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().split()
        if words[0] == "answer":
            sdp = base64.b64decode(words[2]).decode()
            await pcs[int(words[1])].setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        elif words[0] == "count":
            say("frames %d" % frames)
    for pc in pcs:
        await pc.close()


asyncio.run(main(int(sys.argv[1])))
