"""The whole system at once, as the desktop application uses it: one back end;
four cameras at the same time, each switching codec once a few seconds into
the run; two MJPEG views of every Motion JPEG and stereo camera, an aiortc
WebRTC viewer of the H.264 camera and the demo page in headless Chromium on
the stereo camera; health polled every 200 ms; all four cameras recorded for
20 s. Then: every view showed decoded pictures of the right size, every
recording is whole, health matched what was sent, nothing was written outside
the recording directory, and the back end's memory went back to near its
level before the run.

The cameras (first kind for about four seconds, then the second):
  A  ffmpeg,  H.264 320x240   then Motion JPEG 320x240 at 30/s
  B  ffmpeg,  Motion JPEG 640x480 then H.264 640x480 at 30/s
  C  camsim,  Motion JPEG 640x480 then stereo 640x480 at 15/s (after eight seconds)
  D  camsim,  H.264 320x240   then Motion JPEG 320x240 at 30/s, 2 % of the packets dropped
The demo page (opened from disk) connects C itself, shows its MJPEG view, then
both eyes after the switch, and records it; the test records A, B and D. The
switches come before the recordings, because a recording's format is fixed by
the stream type at its start.

Memory: the bound is on the back end's anonymous resident memory (RssAnon;
shared libraries that GStreamer maps on first use are file-backed and are
left out); after the connections are stopped it must be within
RSS_ALLOWANCE_KB of the level before the first camera was connected."""

import json
import os
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

import demo_harness
import harness
import rtc_harness as R
from harness import camera, payload, post

SWITCH_AFTER_S = 4
# Time for the page to show C's first kind before it switches.
PAGE_SWITCH_AFTER_S = 8
RECORD_S = 20
RSS_ALLOWANCE_KB = 8 * 1024
# camsim's packets carry at most this many bytes of RTP payload.
MAX_PAYLOAD = 1400
DROP = 0.02


def rss_kb(pid):
    """VmRSS and RssAnon of a process, in kB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                fields[key] = int(value.split()[0])
    return fields


class ViewReader(threading.Thread):
    """One MJPEG live view, read in a thread for as long as the test runs:
    counts its parts, notes every part's picture size and keeps every 15th
    part to decode later."""

    def __init__(self, port, eye=None):
        super().__init__(daemon=True)
        self.view = harness.MjpegView("127.0.0.1", port, eye=eye)
        self.parts, self.sizes, self.kept = 0, set(), []
        self.stop_flag = threading.Event()
        self.start()

    def run(self):
        try:
            while not self.stop_flag.is_set():
                image = self.view.next_part()
                if image is None:
                    return
                if self.parts % 15 == 0:
                    self.kept.append(image)
                self.parts += 1
                self.sizes.add(harness.jpeg_size(image))
        finally:
            self.view.close()

    def finish(self):
        self.stop_flag.set()
        self.join(timeout=15)


class HealthPoller(threading.Thread):
    """Asks for every camera's health every 200 ms; keeps (time, answer)."""

    def __init__(self, ports):
        super().__init__(daemon=True)
        self.samples = {port: [] for port in ports}
        self.stop_flag = threading.Event()
        self.start()

    def run(self):
        while not self.stop_flag.wait(0.2):
            for port in self.samples:
                _, _, body = harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % port)
                self.samples[port].append((time.monotonic(), json.loads(body)))

    def finish(self):
        self.stop_flag.set()
        self.join(timeout=10)


def decoded(images, path):
    """Decodes the images with ffmpeg: (width, height, frames, errors)."""
    with open(path, "wb") as f:
        f.write(b"".join(images))
    probe = harness.ffprobe_stream(path)
    return probe["width"], probe["height"], int(probe["nb_read_frames"]), harness.decode_errors(path)


class WholeSystem(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        self.recdir = os.path.join(root, "rec")
        # The back end's own working and temporary directories: nothing may
        # appear in them.
        self.cwd = os.path.join(root, "cwd")
        self.tmpdir = os.path.join(root, "tmpdir")
        self.work = os.path.join(root, "work")
        for d in (self.cwd, self.tmpdir, self.work):
            os.makedirs(d)
        self.backend = harness.Backend(args=[self.recdir], env={"TMPDIR": self.tmpdir}, cwd=self.cwd)
        self.addCleanup(self.backend.stop)

    def spawn(self, proc):
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def camsim(self, port, *args):
        return self.spawn(subprocess.Popen(
            [harness.CAMSIM, "--dest", "127.0.0.1:%d" % port, "--duration", "60", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def connect(self, port):
        self.assertEqual(post("/Tq7mWv2RkP", camera("127.0.0.1", port))[1], b'{"status":"analyzing"}\n')

    def record(self, port, on, fps):
        ok, p = payload(post("/Zk5fLm7CwR", dict(camera("127.0.0.1", port), RecordFlag=on, FrameRate=fps))[1])
        self.assertTrue(ok, p)
        return p["Filename"]

    def test_all_camera_kinds_at_once(self):
        time.sleep(1)
        rss_before = rss_kb(self.backend.proc.pid)

        clip = os.path.join(self.work, "d.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "2",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-g", "30", clip],
                       check=True)

        a, b, c, d = ports = [harness.free_udp_port() for _ in range(4)]
        # The demo page connects its camera itself, as the application would,
        # and follows it through its codec switch.
        page = demo_harness.DemoPage(demo_harness.page_url(c, fps=15))
        self.addCleanup(page.kill)
        page.wait_until(lambda s: s["texts"]["state"] == "analyzing", "its connect request")
        for port in (a, b, d):
            self.connect(port)
        health = HealthPoller(ports)
        self.addCleanup(health.finish)

        # First kinds.
        first_a = self.spawn(harness.ffmpeg_sender(a, "h264", size="320x240", seconds=SWITCH_AFTER_S))
        first_b = self.spawn(harness.ffmpeg_sender(b, "mjpeg", size="640x480", seconds=SWITCH_AFTER_S))
        self.camsim(c, "--kind", "mjpeg", "--then", "stereo", "--after", str(15 * PAGE_SWITCH_AFTER_S), "--fps", "15",
                    "--size", "640x480")
        self.camsim(d, "--kind", "h264", "--h264", clip, "--then", "mjpeg", "--after", str(30 * SWITCH_AFTER_S),
                    "--fps", "30", "--size", "320x240", "--drop", str(DROP), "--seed", "7")
        for port, kind in ((a, "H264"), (b, "MJPEG"), (c, "MJPEG"), (d, "H264")):
            harness.wait_ready("127.0.0.1", port, kind)
        shown = page.wait_until(demo_harness.views_ready({"view-left": (640, 480)}), "the MJPEG view")
        self.assertEqual((shown["texts"]["type"], list(shown["views"])), ("MJPEG", ["view-left"]))

        # The switch: ffmpeg cameras are followed by a second ffmpeg with the
        # other codec as soon as the first has sent its last frame; camsim
        # switches by itself.
        first_a.wait(timeout=30)
        self.spawn(harness.ffmpeg_sender(a, "mjpeg", size="320x240", seconds=60))
        first_b.wait(timeout=30)
        self.spawn(harness.ffmpeg_sender(b, "h264", size="640x480", seconds=60))
        for port, kind in ((a, "MJPEG"), (b, "H264"), (c, "ZYRA"), (d, "MJPEG")):
            harness.wait_ready("127.0.0.1", port, kind, timeout=15)

        # Viewers.
        views = {a: [ViewReader(a), ViewReader(a)], c: [ViewReader(c), ViewReader(c, eye="right")],
                 d: [ViewReader(d), ViewReader(d)]}
        for readers in views.values():
            for reader in readers:
                self.addCleanup(reader.finish)
        rtc = R.AiortcViewer()
        self.addCleanup(rtc.kill)
        ok, p = payload(post("/Dv9rNq2TyH", dict(camera("127.0.0.1", b),
                                                  SessionDescription={"type": "offer", "sdp": rtc.offer_sdp}))[1])
        self.assertTrue(ok, p)
        rtc.answer(p["SessionDescription"]["sdp"])
        self.assertEqual(rtc.wait_frame(20), "640x480")

        shown = page.wait_until(demo_harness.views_ready({"view-left": (640, 480), "view-right": (640, 480)}),
                                "both eyes of the stereo camera", timeout=30)
        self.assertGreater(shown["views"]["view-left"]["colours"], 8, "the test pattern, not a blank picture")

        # Record all four: the page records its camera, the test the others.
        page.click("record")
        names = {port: self.record(port, True, 30) for port in (a, b, d)}
        record_started = time.monotonic()
        shown = page.wait_until(lambda s: s["texts"]["rec-state"] == "yes", "its recording")
        names[c] = shown["texts"]["rec-file"]
        for port, ext in ((a, "mjpeg"), (b, "h264"), (c, "zyra"), (d, "mjpeg")):
            self.assertRegex(names[port], r"^127-0-0-1_%d__\d+\.%s$" % (port, ext))
        time.sleep(RECORD_S / 2)
        middle = page.sample()
        self.assertEqual((middle["texts"]["health-type"], middle["texts"]["health-cutoff"]), ("ZYRA", "false"))
        self.assertGreater(float(middle["texts"]["health-bitrate"].split()[0]), 1)
        for eye in ("view-left", "view-right"):
            page.wait_until(lambda s: s["views"][eye]["sum"] != middle["views"][eye]["sum"], "%s moving" % eye,
                            timeout=5)
        time.sleep(RECORD_S - (time.monotonic() - record_started))
        for port in (a, b, d):
            self.assertEqual(self.record(port, False, 30), names[port])
        page.click("record")
        recorded_s = time.monotonic() - record_started
        last = page.wait_until(lambda s: s["texts"]["rec-state"] == "no", "the stopped recording")
        elapsed = middle["texts"]["rec-elapsed"]
        self.assertRegex(elapsed, r"^0:(09|1[0-2])$", "the page's elapsed time half way through")
        self.assertEqual(last["texts"]["rec-file"], names[c])
        rss_loaded = rss_kb(self.backend.proc.pid)
        health.finish()

        # Views end; connections stop (the page stops its own).
        for readers in views.values():
            for reader in readers:
                reader.finish()
        frames_rtc = [l.split()[1] for l in rtc.stdout.lines if l.startswith("frame ")]
        rtc.kill()
        page.click("stop")
        page.wait_until(lambda s: s["texts"]["state"] == "stopped", "the stopped connection")
        self.assertEqual(page.errors(), [])
        page.kill()
        for port in (a, b, d):
            self.assertEqual(post("/Mc2hQy6WsK", camera("127.0.0.1", port))[1], b'{"success":true}\n')
        time.sleep(2)
        rss_after = rss_kb(self.backend.proc.pid)

        # Every view showed decoded pictures of the right size.
        sizes = {a: (320, 240), c: (640, 480), d: (320, 240)}
        for port, readers in views.items():
            for i, reader in enumerate(readers):
                self.assertEqual(reader.sizes, {sizes[port]}, (port, i))
                self.assertGreater(reader.parts, 100, (port, i))
                w, h, n, errors = decoded(reader.kept, os.path.join(self.work, "view-%d-%d.mjpeg" % (port, i)))
                self.assertEqual((w, h, n, errors), sizes[port] + (len(reader.kept), ""), (port, i))
        print("view parts:", {port: [r.parts for r in readers] for port, readers in views.items()},
              "WebRTC frames:", len(frames_rtc))
        self.assertGreater(len(frames_rtc), 100)
        self.assertEqual(set(frames_rtc), {"640x480"})

        # The recordings are whole.
        files = {port: os.path.join(self.recdir, names[port]) for port in ports}
        self.assertEqual(sorted(os.listdir(self.recdir)), sorted(names.values()))
        with open(files[a], "rb") as f:
            images_a = harness.split_jpegs(f.read())
        with open(files[d], "rb") as f:
            images_d = harness.split_jpegs(f.read())
        for port, images in ((a, images_a), (d, images_d)):
            avi = os.path.join(self.work, "%d.avi" % port)
            conv = subprocess.run([harness.AVICONV, files[port], avi, "30"], capture_output=True, text=True)
            self.assertEqual(conv.returncode, 0, conv.stderr)
            probe = harness.ffprobe_stream(avi)
            self.assertEqual((probe["width"], probe["height"], int(probe["nb_read_frames"])),
                             (320, 240, len(images)), port)
            self.assertEqual(harness.decode_errors(avi), "", port)
        # A loses nothing; D loses a frame for each of its dropped packets
        # (and the frame after a dropped last packet, whose end cannot be
        # told from the next frame's start), so at most 2 % of the frame count
        # per packet of a frame, plus one frame's share.
        sent = 30 * recorded_s
        print("recorded %.1f s: A %d images, D %d images" % (recorded_s, len(images_a), len(images_d)))
        self.assertGreater(len(images_a), 0.95 * sent - 30)
        self.assertLess(len(images_a), sent + 30)
        packets_per_frame = -(-statistics.mean(len(i) for i in images_d) // (MAX_PAYLOAD - 8))
        kept = (1 - DROP) ** (packets_per_frame + 1)
        self.assertGreater(len(images_d), (kept - 0.06) * sent - 30, (packets_per_frame, kept, sent))
        self.assertLess(len(images_d), sent + 30)

        probe = harness.ffprobe_stream(files[b])
        self.assertEqual((probe["codec_name"], probe["width"], probe["height"]), ("h264", 640, 480))
        print("B %s H.264 frames" % probe["nb_read_frames"])
        # ffmpeg encodes in real time; a busy machine may make it send fewer.
        self.assertGreater(int(probe["nb_read_frames"]), 0.75 * 30 * recorded_s)
        self.assertEqual(harness.decode_errors(files[b]), "")

        with open(files[c], "rb") as f:
            width, height, fps, blocks = harness.zyra_blocks(f.read())
        self.assertEqual((width, height, fps), (640, 480, 15))
        print("C %d stereo blocks" % len(blocks))
        self.assertGreater(len(blocks), 0.95 * 15 * recorded_s - 15)
        self.assertLess(len(blocks), 15 * recorded_s + 15)
        lefts = [left for _, left, _ in blocks]
        rights = [right for _, _, right in blocks]
        for name, images in (("left", lefts), ("right", rights)):
            w, h, n, errors = decoded(images, os.path.join(self.work, "zyra-%s.mjpeg" % name))
            self.assertEqual((w, h, n, errors), (640, 480, len(blocks), ""), name)

        # Health: each camera showed its first kind, then its second; no
        # cut-off while recording; the bit rate is that of the recorded bytes.
        kinds = {a: ["H264", "MJPEG"], b: ["MJPEG", "H264"], c: ["MJPEG", "ZYRA"], d: ["H264", "MJPEG"]}
        for port in ports:
            seen = []
            for _, answer in health.samples[port]:
                kind = answer["streamType"]
                if kind != "Unknown" and (not seen or seen[-1] != kind):
                    seen.append(kind)
            self.assertEqual(seen, kinds[port], port)
            during = [answer for t, answer in health.samples[port]
                      if record_started + 1 < t < record_started + recorded_s - 1]
            self.assertGreater(len(during), 30, port)
            self.assertEqual([x for x in during if x["isCutOff"]], [], port)
            # The mean: an H.264 camera's key frames make single samples jump.
            reported = statistics.mean(x["bitrate"] for x in during)
            recorded_mbps = os.path.getsize(files[port]) * 8 / recorded_s / 1e6
            print("camera %d: health %.2f Mbit/s, recording %.2f Mbit/s" % (port, reported, recorded_mbps))
            self.assertTrue(1 / 1.5 < reported / recorded_mbps < 1.5, (port, reported, recorded_mbps))
        self.assertGreaterEqual(self.backend.stdout.count("[Stream] Codec swapped! Ejecting H264 routine."), 2)
        self.assertGreaterEqual(self.backend.stdout.count("[Stream] Codec swapped! Ejecting MJPEG routine."), 2)

        # Nothing written outside the recording directory.
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertEqual(os.listdir(self.tmpdir), [])

        # Memory back near its level before.
        print("back end memory (kB): before %s, loaded %s, after %s" % (rss_before, rss_loaded, rss_after))
        self.assertLess(rss_after["RssAnon"], rss_before["RssAnon"] + RSS_ALLOWANCE_KB)


if __name__ == "__main__":
    unittest.main()
