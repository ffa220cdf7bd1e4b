"""Hostile senders on camera sockets: garbage, oversized datagrams, and a
valid stream at many times its rate. The back end keeps answering on its
HTTP ports meanwhile (the health latency is measured and printed; only a
generous bound is asserted) and the cameras recover once the flood stops."""

import json
import re
import statistics
import subprocess
import sys
import time
import unittest

import harness
from harness import camera, post

# A flood sender run as a process of its own, so that it takes a core as a
# real flood would: argv = kind seconds port... ; prints the datagrams sent.
FLOODER = r"""
import os, random, socket, struct, sys, time
kind, seconds, ports = sys.argv[1], float(sys.argv[2]), [int(p) for p in sys.argv[3:]]
rng = random.Random(7)
def rtp(pt, ssrc, seq, body):
    return struct.pack("!BBHII", 0x80, pt, seq & 0xFFFF, 0, ssrc) + body
if kind == "garbage":
    # Random bytes of random length, some of them with a valid RTP header of
    # each kind the back end knows, so that they reach every routine.
    pool = [os.urandom(rng.randint(1, 1500)) for _ in range(200)]
    pool += [rtp(rng.choice((26, 96, 0)), rng.choice((0x505258, 0x4A504547, 1)), i, os.urandom(rng.randint(0, 1400)))
             for i in range(200)]
else:
    # Datagrams longer than any camera sends, up to the largest UDP allows.
    pool = [os.urandom(n) for n in (1501, 9000, 32768, 65507)]
    pool += [rtp(pt, ssrc, i, os.urandom(n - 12)) for i, (pt, ssrc, n) in enumerate(
        ((26, 0x4A504547, 9000), (96, 0x505258, 20000), (26, 0x4A504547, 65507), (96, 0x505258, 65507)))]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent, end, i = 0, time.monotonic() + seconds, 0
while time.monotonic() < end:
    for _ in range(64):
        try:
            s.sendto(pool[i % len(pool)], ("127.0.0.1", ports[i % len(ports)]))
            sent += 1
        except OSError:
            pass
        i += 1
print(sent)
"""

FLOOD_SECONDS = 4.0


def health_latency(port, until):
    """Asks for the camera's health over and over until the monotonic time
    `until`; returns the latencies in seconds and the failures."""
    latencies, failures = [], []
    while time.monotonic() < until:
        started = time.monotonic()
        try:
            status, _, body = harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % port, timeout=10)
            if status != 200:
                failures.append("status %d" % status)
            json.loads(body)
            latencies.append(time.monotonic() - started)
        except (OSError, ValueError) as e:
            failures.append(repr(e))
        time.sleep(0.02)
    return latencies, failures


def figures(latencies):
    ms = sorted(1000 * x for x in latencies)
    return "n=%d median %.1f ms, p95 %.1f ms, max %.1f ms" % (
        len(ms), statistics.median(ms), ms[int(0.95 * (len(ms) - 1))], ms[-1])


class Floods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.ports = {"MJPEG": harness.free_udp_port(), "ZYRA": harness.free_udp_port()}
        cls.cameras = []
        for kind, port in cls.ports.items():
            post("/Tq7mWv2RkP", camera("127.0.0.1", port))
            cls.cameras.append(subprocess.Popen(
                [harness.CAMSIM, "--dest", "127.0.0.1:%d" % port, "--kind", "stereo" if kind == "ZYRA" else "mjpeg",
                 "--size", "320x240", "--fps", "15", "--duration", "300"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for kind, port in cls.ports.items():
            harness.wait_ready("127.0.0.1", port, kind)
        latencies, failures = health_latency(cls.ports["MJPEG"], time.monotonic() + 2)
        assert not failures, failures
        print("health before any flood: " + figures(latencies), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        for c in cls.cameras:
            c.kill()
            c.wait()
        cls.backend.stop()

    def flood(self, name, senders):
        """Runs the senders for FLOOD_SECONDS while measuring the health
        latency, then checks that every camera recovers."""
        until = time.monotonic() + FLOOD_SECONDS
        latencies, failures = health_latency(self.ports["MJPEG"], until)
        sent = []
        for s in senders:
            out, _ = s.communicate(timeout=30)
            text = out.decode()
            m = re.search(r"sent (\d+) frames \((\w+)\) in (\d+) packets", text)
            sent.append("%s %s frames in %s packets" % (m.group(1), m.group(2), m.group(3)) if m else
                        text.strip() + " datagrams")
        print("%s flood (%s sent in %.0f s): health %s" % (name, ", ".join(sent), FLOOD_SECONDS, figures(latencies)),
              file=sys.stderr)
        self.assertEqual(failures, [])
        self.assertGreater(len(latencies), 0)
        # Generous: the point is that it answers at all, not how fast.
        self.assertLess(max(latencies), 5.0)
        self.assertIsNone(self.backend.proc.poll(), "the back end has exited")
        self.check_recovers()

    def check_recovers(self):
        for kind, port in self.ports.items():
            harness.wait_ready("127.0.0.1", port, kind, timeout=10)
            deadline = time.monotonic() + 10
            while True:
                _, _, body = harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % port)
                h = json.loads(body)
                if h["streamType"] == kind and not h["isCutOff"]:
                    break
                self.assertLess(time.monotonic(), deadline, h)
                time.sleep(0.1)
            for eye in ((None,) if kind == "MJPEG" else (None, "right")):
                view = harness.MjpegView("127.0.0.1", port, eye=eye)
                distinct = set()
                started = time.monotonic()
                while time.monotonic() - started < 1.5:
                    image = view.next_part()
                    self.assertEqual(harness.jpeg_size(image), (320, 240))
                    distinct.add(image)
                view.close()
                # The camera sends 15 images a second.
                self.assertGreaterEqual(len(distinct), 8, (kind, eye))

    def flooder(self, kind):
        return subprocess.Popen([sys.executable, "-c", FLOODER, kind, str(FLOOD_SECONDS),
                                 *map(str, self.ports.values())], stdout=subprocess.PIPE)

    def test_garbage(self):
        self.flood("garbage", [self.flooder("garbage")])

    def test_oversized_datagrams(self):
        self.flood("oversized", [self.flooder("oversized")])

    def test_valid_stream_at_full_speed(self):
        senders = [subprocess.Popen([harness.CAMSIM, "--dest", "127.0.0.1:%d" % port, "--kind",
                                     "stereo" if kind == "ZYRA" else "mjpeg", "--size", "320x240", "--fps", "0",
                                     "--duration", str(FLOOD_SECONDS), "--seed", "2"], stdout=subprocess.PIPE)
                   for kind, port in self.ports.items()]
        self.flood("full-speed valid", senders)


if __name__ == "__main__":
    unittest.main()
