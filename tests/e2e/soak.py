"""Soak run of the real back end: eight cameras of mixed kinds (camsim Motion
JPEG, H.264 and stereo, ffmpeg Motion JPEG and H.264), MJPEG viewers on every
Motion JPEG and stereo camera, one aiortc WebRTC viewer on an H.264 camera,
and recordings of all eight that are stopped and started again in rotation.

Reports the throughput of every view (parts or frames a second), the packets
each camsim camera sent, the receive rates the back end reported, the packet
loss lines on the back end's standard error, and its resident memory after
the warm-up and at the end. Fails when a view or a recording breaks, the
back end exits, or the resident memory at the end is more than --rss-bound
percent above the figure after the warm-up.

usage: soak.py [--duration SECONDS] [--warmup SECONDS] [--rotate SECONDS] [--rss-bound PERCENT]
(default: one minute, as in CI; scripts/soak.sh runs it for ten.)"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import camera, payload, post  # noqa: E402

LOSS_LINE = "Packet drop has occurred"


def log(line):
    print(line, flush=True)


class Camera:
    def __init__(self, name, kind, sender, eyes=()):
        self.name, self.kind, self.sender_args, self.eyes = name, kind, sender, eyes
        self.port = harness.free_udp_port()
        self.proc = None
        self.recording = None
        self.rotations = 0
        self.bitrates = []
        self.cutoffs = 0

    def start(self, seconds, h264_file):
        post("/Tq7mWv2RkP", camera("127.0.0.1", self.port))
        kind, size, fps = self.sender_args
        if kind.startswith("ffmpeg-"):
            self.proc = harness.ffmpeg_sender(self.port, kind[len("ffmpeg-"):], size=size, rate=fps,
                                              seconds=seconds)
        else:
            args = [harness.CAMSIM, "--dest", "127.0.0.1:%d" % self.port, "--kind", kind, "--size", size, "--fps",
                    str(fps), "--duration", str(seconds)]
            if kind == "h264":
                args += ["--h264", h264_file]
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def stop_sender(self):
        """Ends the sender; returns camsim's summary line, if any."""
        self.proc.send_signal(signal.SIGINT)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        text = (out or b"").decode(errors="replace")
        m = re.search(r"sent (\d+) frames .* in (\d+) packets .* in (\d+) ms", text)
        return (int(m.group(1)), int(m.group(2)), int(m.group(3))) if m else None


def toggle(port, on, rate=0):
    ok, p = payload(post("/Zk5fLm7CwR", dict(camera("127.0.0.1", port), RecordFlag=on, FrameRate=rate))[1])
    if not ok:
        raise AssertionError("recording toggle refused: %s" % p)
    return p["Filename"]


def check_recording(path, kind):
    """A quick look at a finished recording: its format's opening and, for
    the stereo format, whole blocks only. Returns an error text or None."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return "empty"
    if kind == "MJPEG" and data[:2] != b"\xff\xd8":
        return "does not begin with a JPEG image"
    if kind == "H264" and data[:4] != b"\x00\x00\x00\x01":
        return "does not begin with a start code"
    if kind == "ZYRA":
        _, blocks, tail = harness.read_zyra(data)
        if not blocks or tail:
            return "%d blocks, %d bytes after the last" % (len(blocks), len(tail))
    return None


class View(threading.Thread):
    """An MJPEG live view read as fast as it delivers."""

    def __init__(self, cam, eye):
        super().__init__(daemon=True)
        self.cam, self.eye = cam, eye
        self.parts = 0
        self.bytes = 0
        self.error = None
        self.stopping = False

    def run(self):
        try:
            view = harness.MjpegView("127.0.0.1", self.cam.port, eye=self.eye, timeout=10)
            while not self.stopping:
                image = view.next_part()
                if image is None:
                    self.error = "the view ended"
                    return
                if self.parts % 100 == 0 and harness.jpeg_size(image) is None:
                    self.error = "a part is no JPEG image"
                    return
                self.parts += 1
                self.bytes += len(image)
            view.close()
        except Exception as e:  # a view that breaks is reported, not raised in its thread
            self.error = repr(e)


def rtc_viewer(cam):
    import rtc_harness as R
    viewer = R.AiortcViewer()
    record = dict(camera("127.0.0.1", cam.port), SessionDescription={"type": "offer", "sdp": viewer.offer_sdp})
    ok, p = payload(post("/Dv9rNq2TyH", record)[1])
    if not ok:
        viewer.kill()
        raise AssertionError("WebRTC offer refused: %s" % p)
    viewer.answer(p["SessionDescription"]["sdp"])
    viewer.wait_frame(20)
    return viewer


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=60, help="seconds of the whole run (default 60)")
    ap.add_argument("--warmup", type=float, help="seconds before the first memory figure (default: a quarter, "
                    "at most 60)")
    ap.add_argument("--rotate", type=float, default=10, help="seconds of every recording (default 10)")
    ap.add_argument("--rss-bound", type=float, default=5.0, help="percent the memory may grow (default 5)")
    ap.add_argument("--no-webrtc", action="store_true", help="leave out the WebRTC viewer")
    args = ap.parse_args()
    warmup = args.warmup if args.warmup is not None else min(60.0, args.duration / 4)

    tmp = tempfile.TemporaryDirectory()
    recdir = os.path.join(tmp.name, "rec")
    h264_file = os.path.join(tmp.name, "clip.h264")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=30", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
                    "baseline", "-g", "30", "-x264-params", "slice-max-size=1200", "-f", "h264", h264_file],
                   check=True)

    cams = [
        Camera("camsim mjpeg 640x480@30", "MJPEG", ("mjpeg", "640x480", 30), eyes=(None,)),
        Camera("camsim mjpeg 320x240@15", "MJPEG", ("mjpeg", "320x240", 15), eyes=(None,)),
        Camera("camsim h264 320x240@30", "H264", ("h264", "320x240", 30)),
        Camera("camsim h264 320x240@15", "H264", ("h264", "320x240", 15)),
        Camera("camsim stereo 640x480@15", "ZYRA", ("stereo", "640x480", 15), eyes=(None, "right")),
        Camera("camsim stereo 320x240@30", "ZYRA", ("stereo", "320x240", 30), eyes=("left",)),
        Camera("ffmpeg mjpeg 320x240@30", "MJPEG", ("ffmpeg-mjpeg", "320x240", 30), eyes=(None,)),
        Camera("ffmpeg h264 320x240@30", "H264", ("ffmpeg-h264", "320x240", 30)),
    ]
    backend = harness.Backend(args=[recdir])
    failures = []
    viewer = None
    views = []
    try:
        for cam in cams:
            cam.start(int(args.duration) + 60, h264_file)
        for cam in cams:
            harness.wait_ready("127.0.0.1", cam.port, cam.kind, timeout=20)
        views = [View(cam, eye) for cam in cams for eye in cam.eyes]
        for v in views:
            v.start()
        if not args.no_webrtc:
            viewer = rtc_viewer(cams[-1])
        for cam in cams:
            cam.recording = toggle(cam.port, True, 0)

        started = time.monotonic()
        rss = []  # (seconds since the start, kB)
        marks = {}
        rotate_at = {cam.name: started + args.rotate * (1 + i / len(cams)) for i, cam in enumerate(cams)}

        def counters():
            return {"views": [(v.parts, v.bytes) for v in views], "rtc": viewer.count_prefix("frame ") if viewer else 0,
                    "loss": backend.stderr.count(LOSS_LINE), "time": time.monotonic()}

        while True:
            now = time.monotonic()
            if "start" not in marks and now - started >= warmup:
                marks["start"] = counters()
            if now - started >= args.duration:
                break
            rss.append((now - started, harness.proc_usage(backend.proc.pid)["rss_kb"]))
            for cam in cams:
                _, _, body = harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % cam.port)
                h = json.loads(body)
                cam.bitrates.append(h["bitrate"])
                cam.cutoffs += bool(h["isCutOff"])
                if now >= rotate_at[cam.name]:
                    rotate_at[cam.name] += args.rotate
                    name = toggle(cam.port, False)
                    if name != cam.recording:
                        failures.append("%s: stop answered %r for %r" % (cam.name, name, cam.recording))
                    path = os.path.join(recdir, cam.recording)
                    problem = check_recording(path, cam.kind)
                    if problem:
                        failures.append("%s: recording %s: %s" % (cam.name, cam.recording, problem))
                    os.remove(path)
                    cam.recording = toggle(cam.port, True, 0)
                    cam.rotations += 1
            for v in views:
                if v.error:
                    failures.append("view of %s (%s): %s" % (v.cam.name, v.eye or "default", v.error))
                    v.error = None
            if backend.proc.poll() is not None:
                failures.append("the back end exited with status %d" % backend.proc.returncode)
                break
            time.sleep(max(0.0, 1.0 - (time.monotonic() - now)))
        marks["end"] = counters()
        if "start" not in marks:
            marks["start"] = marks["end"]

        for cam in cams:
            toggle(cam.port, False)
        window = marks["end"]["time"] - marks["start"]["time"]
        log("soak: %d s, warm-up %d s, measured window %.0f s, recordings rotated every %d s" %
            (args.duration, warmup, window, args.rotate))
        for i, v in enumerate(views):
            parts = marks["end"]["views"][i][0] - marks["start"]["views"][i][0]
            size = marks["end"]["views"][i][1] - marks["start"]["views"][i][1]
            log("  view %-26s %-6s %6.1f parts/s %8.0f kB/s" % (v.cam.name, v.eye or "", parts / max(window, 1e-9),
                                                                  size / 1024 / max(window, 1e-9)))
        if viewer:
            frames = marks["end"]["rtc"] - marks["start"]["rtc"]
            log("  webrtc %-24s        %6.1f frames/s (aiortc decoded)" % (cams[-1].name, frames / max(window, 1e-9)))
        for cam in cams:
            sent = cam.stop_sender()
            mean = sum(cam.bitrates) / max(1, len(cam.bitrates))
            what = ("%d frames in %d packets, %.0f packets/s" % (sent[0], sent[1], sent[1] / (sent[2] / 1000))
                    if sent else "ffmpeg")
            log("  camera %-26s sent %s; back end saw %.2f Mbit/s on average, cut off in %d of %d samples, "
                "%d recordings rotated" % (cam.name, what, mean, cam.cutoffs, len(cam.bitrates), cam.rotations))
        loss = marks["end"]["loss"] - marks["start"]["loss"]
        log("  packet loss lines: %d in the measured window, %d in all" % (loss, marks["end"]["loss"]))

        def mean_rss(lo, hi):
            xs = [kb for t, kb in rss if lo <= t <= hi]
            return sum(xs) / len(xs) if xs else float("nan")

        start_rss = mean_rss(warmup, warmup + 3)
        end_rss = mean_rss(args.duration - 3, args.duration)
        growth = 100.0 * (end_rss / start_rss - 1)
        log("  resident memory: %.0f kB after the warm-up, %.0f kB at the end (%+.2f %%, bound %+.1f %%), "
            "peak %d kB" % (start_rss, end_rss, growth, args.rss_bound, max(kb for _, kb in rss)))
        if not growth <= args.rss_bound:
            failures.append("resident memory grew by %.2f %% (bound %.1f %%)" % (growth, args.rss_bound))
        for i, v in enumerate(views):
            if marks["end"]["views"][i][0] == marks["start"]["views"][i][0]:
                failures.append("view of %s delivered nothing in the measured window" % v.cam.name)
        if viewer and marks["end"]["rtc"] == marks["start"]["rtc"]:
            failures.append("the WebRTC viewer decoded nothing in the measured window")
    finally:
        for v in views:
            v.stopping = True
        if viewer:
            viewer.kill()
        for cam in cams:
            if cam.proc and cam.proc.poll() is None:
                cam.proc.kill()
                cam.proc.wait()
        backend.stop()
        tmp.cleanup()
    for f in failures:
        log("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
