#!/usr/bin/python3
"""Makes the seed corpora of the fuzz targets from real captures.

Usage: fuzz/make_corpus.py <camsim> <out-dir>

Streams are sent by the project's camera simulator and by ffmpeg to a UDP
socket on 127.0.0.1 and captured here; small pictures and short runs keep the
corpora at a few hundred kilobytes. Packet-sequence inputs are datagrams each
behind a two-byte big-endian length (fuzz/targets.hpp). Re-running gives
different bytes only where ffmpeg or the simulator embed time stamps.
"""

import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

camsim, out = sys.argv[1], sys.argv[2]


def capture(command, port_holder_cmd):
    """Runs the sender built by port_holder_cmd(port) and returns its datagrams."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    datagrams = []
    done = threading.Event()

    def receive():
        sock.settimeout(0.3)
        while True:
            try:
                data, _ = sock.recvfrom(65535)
                datagrams.append(data)
            except socket.timeout:
                if done.is_set():
                    return

    t = threading.Thread(target=receive)
    t.start()
    subprocess.run(port_holder_cmd(port), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)
    done.set()
    t.join()
    sock.close()
    return datagrams


def camsim_capture(*args):
    return capture(None, lambda port: [camsim, "--dest", f"127.0.0.1:{port}", "--fps", "0", *args])


def ffmpeg_capture(*args):
    return capture(None, lambda port: ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", *args,
                                       f"rtp://127.0.0.1:{port}"])


def join(packets):
    return b"".join(struct.pack(">H", len(p)) + p for p in packets)


def write(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def rtp(pt, seq, ts, ssrc, payload, marker=False, csrc=(), ext=None, pad=0):
    b0 = 0x80 | (0x20 if pad else 0) | (0x10 if ext is not None else 0) | len(csrc)
    head = struct.pack(">BBHII", b0, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, ssrc)
    head += b"".join(struct.pack(">I", c) for c in csrc)
    if ext is not None:
        profile, body = ext
        head += struct.pack(">HH", profile, len(body) // 4) + body
    tail = (b"\0" * (pad - 1) + bytes([pad])) if pad else b""
    return head + payload + tail


# --- Motion JPEG ------------------------------------------------------------
mjpeg_runs = {
    "q255": ["--q", "255"],
    "q50": ["--q", "50"],
    "q90_restart": ["--q", "90", "--restart", "2"],
    "q128_tables_once": ["--q", "128", "--tables-once"],
    "s422": ["--subsampling", "422", "--quality", "60"],
    "onvif": ["--onvif"],
    "lossy": ["--drop", "0.15", "--reorder", "0.15", "--duplicate", "0.1", "--seed", "7"],
}
mjpeg_first = None
for name, extra in mjpeg_runs.items():
    packets = camsim_capture("--kind", "mjpeg", "--size", "48x32", "--frames", "2", "--max-payload", "300", *extra)
    write("jpeg_depacketizer", f"camsim_{name}", join(packets))
    mjpeg_first = mjpeg_first or packets
ff = ffmpeg_capture("-f", "lavfi", "-i", "testsrc=size=48x32:rate=10", "-frames:v", "2", "-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-huffman", "default",
                    "-q:v", "5", "-pkt_size", "400", "-f", "rtp")
write("jpeg_depacketizer", "ffmpeg_mjpeg", join(ff))

# --- H.264 ------------------------------------------------------------------
h264 = ffmpeg_capture("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "4", "-c:v", "libx264",
                      "-preset", "ultrafast", "-g", "2", "-bsf:v", "h264_mp4toannexb", "-pkt_size", "200",
                      "-f", "rtp")
write("h264_writer", "ffmpeg_fu_a", join(h264))
with tempfile.TemporaryDirectory() as tmp:
    annexb = os.path.join(tmp, "clip.h264")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=64x48:rate=10", "-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast",
                    "-f", "h264", annexb], check=True)
    cam = camsim_capture("--kind", "h264", "--h264", annexb, "--frames", "3", "--max-payload", "300")
    write("h264_writer", "camsim", join(cam))
    cam_lossy = camsim_capture("--kind", "h264", "--h264", annexb, "--frames", "3", "--max-payload", "150",
                               "--drop", "0.1", "--reorder", "0.1", "--seed", "3")
    write("h264_writer", "camsim_lossy", join(cam_lossy))
# A STAP-A holding SPS and PPS, then a single IDR slice unit.
sps, pps = bytes.fromhex("6742c00ad90b"), bytes.fromhex("68ce3c80")
stap = bytes([0x18]) + struct.pack(">H", len(sps)) + sps + struct.pack(">H", len(pps)) + pps
write("h264_writer", "stap_a", join([rtp(96, 1, 0, 1, stap), rtp(96, 2, 0, 1, bytes.fromhex("6588840021"), True)]))

# --- stereo -----------------------------------------------------------------
for name, extra in {"plain": [], "lossy": ["--drop", "0.3", "--reorder", "0.3", "--seed", "5"]}.items():
    packets = camsim_capture("--kind", "stereo", "--size", "32x24", "--frames", "2", "--max-payload", "400", *extra)
    write("zyra_reassembly", f"camsim_{name}", join(packets))
# Two frames interleaved, the second one's lengths too long for it.
Z = 0x505258
f1 = struct.pack("<QQ", 3, 2) + b"LLLRR"
f2 = struct.pack("<QQ", 9, 9) + b"short"
write("zyra_reassembly", "interleaved", join([rtp(96, 1, 10, Z, f1[:9]), rtp(96, 2, 20, Z, f2[:12]),
                                              rtp(96, 3, 10, Z, f1[9:], True), rtp(96, 4, 20, Z, f2[12:], True)]))

# --- single datagrams -------------------------------------------------------
for i, p in enumerate(mjpeg_first[:2] + h264[:3] + cam[:2]):
    write("rtp", f"captured_{i}", p)
write("rtp", "csrc_ext_pad", rtp(96, 9, 1, 2, b"payload", csrc=(5, 6), ext=(0xBEDE, b"\x10\xff\x00\x00"), pad=3))

# --- JPEG images and recordings --------------------------------------------
with tempfile.TemporaryDirectory() as tmp:
    images = []
    for name, args in {"yuv420": ["-pix_fmt", "yuvj420p"], "yuv422": ["-pix_fmt", "yuvj422p"],
                       "yuv444": ["-pix_fmt", "yuvj444p"], "gray": ["-pix_fmt", "gray"]}.items():
        path = os.path.join(tmp, name + ".jpg")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=40x24", "-frames:v", "1", *args, "-q:v", "8", path], check=True)
        with open(path, "rb") as f:
            data = f.read()
        images.append(data)
        write("jpeg_header", name, data)
    mjpeg = images[0] + images[1] + images[0]
    # The first byte picks the scanner's window (fuzz/targets.cpp).
    write("split_jpegs", "large_window", b"\xff" + mjpeg)
    write("split_jpegs", "junk_then_images", b"\xff" + b"junk\xff\x00\xff" + mjpeg)
    write("split_jpegs", "window_66", b"\x04" + mjpeg)
    write("split_jpegs", "window_1602", b"\x64" + mjpeg)
    write("split_jpegs", "window_2", b"\x00" + b"\xff\xd8\xff\xd8\xff")

# --- requests ---------------------------------------------------------------
requests = {
    "connect": {"CameraIP": "127.0.0.1", "CameraPort": 5004},
    "record": {"CameraIP": "::1", "CameraPort": 5004, "RecordFlag": True, "FrameRate": 30},
    "offer": {"cameraip": "127.0.0.1", "CAMERAPORT": 5004,
              "SessionDescription": {"type": "Offer", "sdp": "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"}},
}
for name, value in requests.items():
    text = json.dumps(value).encode()
    write("request_decode", name + "_json", text)
    write("request_decode", name + "_envelope", base64.b64encode(text))
write("request_decode", "duplicates_and_null", b'{"CameraIP":null,"CameraPort":1,"CameraPort":2,"\xe2\x84\xaax":"\xff"}')

# --- request targets --------------------------------------------------------
for name, target in {
    "stream": b"/stream?ip=127.0.0.1&port=5004",
    "mjpeg_v6": b"/mjpeg?ip=%3A%3A1&port=%2B5004&eye=right",
    "absolute": b"http://127.0.0.1:8569/a/../stream/?ip=1.2.3.4&port=-1&x;y=1&bad=%zz",
    "mapped": b"/stream?ip=::ffff:10.0.0.1&port=99999999999999999999",
}.items():
    write("query", name, target)
