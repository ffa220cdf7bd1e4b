"""The camera simulator program: what it puts on the wire for each stream
kind, its impairments, the switch of stream kind, and its refusal to send
anywhere but loopback."""

import os
import socket
import struct
import subprocess
import tempfile
import unittest

import harness

CAMSIM = os.path.join(harness.BUILD_DIR, "tools", "camsim", "camsim")


class Packet:
    def __init__(self, data):
        self.data = data
        b0, b1, self.seq, self.ts, self.ssrc = struct.unpack("!BBHII", data[:12])
        self.marker = bool(b1 & 0x80)
        self.pt = b1 & 0x7F
        offset = 12 + 4 * (b0 & 0x0F)
        self.ext_profile = None
        if b0 & 0x10:
            self.ext_profile, words = struct.unpack("!HH", data[offset:offset + 4])
            offset += 4 + 4 * words
        self.payload = data[offset:]


def run(*args, expect_status=0):
    """Runs camsim towards a fresh loopback socket; returns (packets, stdout)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    args = [a.replace("{PORT}", str(port)) for a in args]
    proc = subprocess.run([CAMSIM, "--dest", "127.0.0.1:%d" % port] + list(args),
                          capture_output=True, text=True, timeout=60)
    if proc.returncode != expect_status:
        raise AssertionError("camsim exited with %d: %s" % (proc.returncode, proc.stderr))
    packets = []
    sock.settimeout(0.3)
    try:
        while True:
            packets.append(Packet(sock.recv(65536)))
    except socket.timeout:
        pass
    sock.close()
    return packets, proc.stdout + proc.stderr


def frames(packets):
    """Groups packets into frames by the marker bit."""
    out, current = [], []
    for p in packets:
        current.append(p)
        if p.marker:
            out.append(current)
            current = []
    return out


class CameraSimulator(unittest.TestCase):
    def test_motion_jpeg(self):
        packets, out = run("--frames", "10", "--fps", "0", "--size", "320x240", "--seq", "65530")
        self.assertIn("sent 10 frames (mjpeg) in %d packets" % len(packets), out)
        self.assertEqual(len(frames(packets)), 10)
        self.assertEqual({p.pt for p in packets}, {26})
        self.assertEqual({p.ssrc for p in packets}, {0x4A504547})
        self.assertEqual([p.seq for p in packets], [(65530 + i) % 65536 for i in range(len(packets))])
        for frame in frames(packets):
            self.assertEqual(len({p.ts for p in frame}), 1)
            first = frame[0].payload
            self.assertEqual(first[1:4], b"\0\0\0")  # fragment offset 0
            self.assertEqual(first[4:8], bytes([1, 255, 40, 30]))  # type 1, Q 255, 320x240
            self.assertTrue(all(len(p.payload) <= 1400 for p in frame))

    def test_paced_timestamps_follow_the_frame_rate(self):
        packets, _ = run("--frames", "4", "--fps", "25", "--size", "64x64")
        stamps = [f[0].ts for f in frames(packets)]
        self.assertEqual([(b - a) % 2**32 for a, b in zip(stamps, stamps[1:])], [3600] * 3)

    def test_stereo(self):
        packets, out = run("--kind", "stereo", "--frames", "3", "--fps", "0", "--size", "160x120")
        self.assertIn("sent 3 frames (stereo)", out)
        self.assertEqual({p.ssrc for p in packets}, {0x505258})
        self.assertEqual({p.pt for p in packets}, {96})
        for frame in frames(packets):
            self.assertEqual(len({p.ts for p in frame}), 1)
            body = b"".join(p.payload for p in frame)
            left, right = struct.unpack("<QQ", body[:16])
            self.assertEqual(16 + left + right, len(body))
            self.assertEqual(body[16:18], b"\xff\xd8")
            self.assertEqual(body[16 + left:18 + left], b"\xff\xd8")
            self.assertNotEqual(body[16:16 + left], body[16 + left:])

    def test_h264_from_annex_b(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "clip.h264")
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                            "testsrc=size=640x480:rate=30", "-frames:v", "12", "-c:v", "libx264", "-g", "6",
                            "-bsf:v", "h264_mp4toannexb", "-f", "h264", path], check=True)
            packets, out = run("--kind", "h264", "--h264", path, "--frames", "12", "--fps", "0")
        self.assertIn("sent 12 frames (h264)", out)
        self.assertEqual({p.pt for p in packets}, {96})
        self.assertEqual(len(frames(packets)), 12)
        types = [p.payload[0] & 0x1F for p in packets]
        self.assertIn(7, types)   # SPS
        self.assertIn(8, types)   # PPS
        self.assertIn(28, types)  # FU-A: the key frames do not fit one packet
        self.assertTrue(all(len(p.payload) <= 1400 for p in packets))

    def test_switch_of_stream_kind(self):
        packets, out = run("--kind", "mjpeg", "--then", "stereo", "--after", "4", "--frames", "7", "--fps", "0",
                           "--size", "160x120", "--seq", "100")
        self.assertIn("sent 7 frames (mjpeg then stereo)", out)
        kinds = [(f[0].pt, f[0].ssrc) for f in frames(packets)]
        self.assertEqual(kinds, [(26, 0x4A504547)] * 4 + [(96, 0x505258)] * 3)
        self.assertEqual([p.seq for p in packets], list(range(100, 100 + len(packets))))

    def test_impairments_are_seeded(self):
        common = ("--frames", "20", "--fps", "0", "--size", "320x240", "--seq", "1000")
        clean, _ = run(*common)
        dropped, out = run(*common, "--drop", "0.2", "--seed", "7")
        again, _ = run(*common, "--drop", "0.2", "--seed", "7")
        self.assertLess(len(dropped), len(clean))
        self.assertEqual([p.seq for p in dropped], [p.seq for p in again])
        self.assertIn("dropped %d," % (len(clean) - len(dropped)), out)

        doubled, out = run("--frames", "5", "--fps", "0", "--size", "160x120", "--duplicate", "1")
        seqs = [p.seq for p in doubled]
        self.assertEqual(seqs[0::2], seqs[1::2])
        self.assertIn("duplicated %d," % (len(doubled) // 2), out)

        shuffled, _ = run(*common, "--reorder", "0.3", "--seed", "3")
        seqs = [p.seq for p in shuffled]
        self.assertEqual(sorted(seqs), [p.seq for p in clean])
        self.assertNotEqual(seqs, sorted(seqs))

    def test_refuses_other_addresses(self):
        for dest in ("10.1.2.3:5004", "192.168.1.20:5004", "[2001:db8::1]:5004", "example.com:5004"):
            proc = subprocess.run([CAMSIM, "--dest", dest, "--frames", "1"], capture_output=True, text=True,
                                  timeout=30)
            self.assertEqual(proc.returncode, 2, dest)
            self.assertIn("camsim:", proc.stderr)
            self.assertIn(dest.rsplit(":", 1)[0].strip("[]"), proc.stderr)


if __name__ == "__main__":
    unittest.main()
