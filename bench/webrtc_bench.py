#!/usr/bin/python3
"""Benchmark of the WebRTC view (run inside a network namespace with only
loopback up, e.g. unshare --net bash -c 'ip link set lo up; bench/webrtc_bench.py'):

1. Time from offer to answer (the answer carrying every candidate): from the
   POST of the offer envelope to the real back end until its answer has been
   read, and inside rtc_answerer from the moment the offer line is read; the
   first offer of each fresh process separately from later ones. Goal: under
   60 ms, the first offer included.
2. CPU time of the answering process per forwarded packet, with ffmpeg playing
   a 640x480 H.264 camera at 30 fps and 1, 5 and 10 aiortc viewers connected,
   for two cameras: the end-to-end tests' stream (a key frame a second; the
   test pattern compresses so well that most frames are one packet) and an
   all-key-frame stream (about 1.6 Mbit/s, some 200 packets a second), nearer
   to a real camera's rate;
   against the same process receiving the camera with no viewer (the peer
   measured in the same run). "latest" is the product's rule (the latest
   offer gets the packets, earlier viewers stay connected); "fanout" writes
   every packet to every viewer's track.

Needs a build in build/ (or BUILD_DIR)."""

import base64
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("BUILD_DIR", os.path.join(HERE, "..", "build"))

import harness as H  # noqa: E402
import rtc_harness as R  # noqa: E402

WINDOW = 10.0


def took_values(answerer):
    return [int(l.split()[1]) / 1000.0 for l in answerer.stdout.lines if l.startswith("took ")]


def offer_to_answer():
    v = R.AiortcViewer()
    offer = v.offer_sdp
    v.kill()
    firsts, laters = [], []
    for _ in range(5):
        with R.Answerer() as a:
            for _ in range(21):
                kind, _ = a.offer(offer)
                assert kind == "answer"
            took = took_values(a)
            firsts.append(took[0])
            laters.extend(took[1:])
    laters.sort()
    print("offer -> answer (ms): first offer of a process: %s; later offers: median %.1f, p95 %.1f, max %.1f (n=%d)"
          % (", ".join("%.1f" % t for t in firsts), statistics.median(laters),
             laters[int(len(laters) * 0.95)], laters[-1], len(laters)))
    print("  goal 60 ms: first offers %s" % ("all under" if max(firsts) < 60 else "NOT all under"))


def offer_post_to_answer():
    """The same through the back end's HTTP endpoint, timed by the client."""
    v = R.AiortcViewer()
    offer = v.offer_sdp
    v.kill()
    firsts, laters = [], []
    for _ in range(3):
        with tempfile.TemporaryDirectory() as tmp, H.Backend(args=[os.path.join(tmp, "rec")]):
            port = H.free_udp_port()
            H.post("/Tq7mWv2RkP", H.camera("127.0.0.1", port))
            cam = R.camera(port)
            try:
                H.wait_ready("127.0.0.1", port, "H264")
                record = dict(H.camera("127.0.0.1", port), SessionDescription={"type": "offer", "sdp": offer})
                took = []
                for _ in range(11):
                    started = time.monotonic()
                    ok, p = H.payload(H.post("/Dv9rNq2TyH", record)[1])
                    took.append((time.monotonic() - started) * 1000)
                    assert ok and "a=candidate:" in p["SessionDescription"]["sdp"], p
            finally:
                cam.kill()
            firsts.append(took[0])
            laters.extend(took[1:])
    laters.sort()
    print("offer POST -> answer, real back end (ms): first offer of a process: %s; later offers: median %.1f, "
          "max %.1f (n=%d)" % (", ".join("%.1f" % t for t in firsts), statistics.median(laters), laters[-1],
                               len(laters)))
    print("  goal 60 ms: %s" % ("all under" if max(firsts + laters) < 60 else "NOT all under"))


def forwarding(viewers, fanout, gop):
    a = R.Answerer(*(["--fanout"] if fanout else []))
    cam = R.camera(a.port, gop=gop)
    group = None
    try:
        if viewers:
            group = R.Process(["/usr/bin/python3", os.path.join(HERE, "aiortc_viewers.py"), str(viewers)])
            for i in range(viewers):
                group.stdout.wait_for(lambda lines: sum(l.startswith("offer ") for l in lines) > i, 30)
            offers = [l.split() for l in group.stdout.lines if l.startswith("offer ")]
            for _, i, b64 in offers:
                kind, sdp = a.offer(base64.b64decode(b64).decode())
                assert kind == "answer", sdp
                group.send("answer %s %s" % (i, base64.b64encode(sdp.encode()).decode()))
            a.stdout.wait_for(lambda lines: sum(("changed completed" in l or "changed connected" in l)
                                                for l in lines) >= viewers, 30)
        time.sleep(3.0)  # connections settled, keyframes flowing
        s0 = a.stats()
        time.sleep(WINDOW)
        s1 = a.stats()
        received = int(s1["received"]) - int(s0["received"])
        written = int(s1["written"]) - int(s0["written"])
        cpu = (int(s1["cpu_us"]) - int(s0["cpu_us"])) / 1e6  # the answerer's own, all its threads
        frames = None
        if group:
            group.send("count")
            frames = int(group.last_with("frames "))
        return received, written, cpu, frames
    finally:
        if group:
            group.kill()
        cam.kill()
        a.kill()


def main():
    print("load average at start: %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    offer_post_to_answer()
    offer_to_answer()
    for name, gop in (("test stream, key frame every 30", 30), ("all key frames", 1)):
        received, _, cpu, _ = forwarding(0, False, gop)
        base = cpu / received * 1e6
        print("%s: camera only (no viewer): %d packets/s, %.1f us CPU per received packet, %.1f%% of a core"
              % (name, received / WINDOW, base, cpu / WINDOW * 100))
        for fanout in (False, True):
            for n in (1, 5, 10):
                received, written, cpu, frames = forwarding(n, fanout, gop)
                per = cpu / max(written, 1) * 1e6
                print("  %-6s %2d viewer(s): %5d packets forwarded/s, %.1f us CPU per forwarded packet "
                      "(%.1fx the camera-only cost per packet), %.1f%% of a core; viewers reassembled %d frames"
                      % ("fanout" if fanout else "latest", n, written / WINDOW, per, per / base,
                         cpu / WINDOW * 100, frames))
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
