"""Failing disks and a killed back end during recordings of every kind: the
recording loses data but not its file's shape, the cameras keep streaming,
the live views keep working, and what was written stays readable."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import rtc_harness as R
from harness import camera, payload, post

MJPEG, H264, ZYRA = "MJPEG", "H264", "ZYRA"


def record(ip, port, on, frame_rate=0):
    _, body = post("/Zk5fLm7CwR", dict(camera(ip, port), RecordFlag=on, FrameRate=frame_rate))
    ok, p = payload(body)
    assert ok, p
    return p["Filename"]


def recording_status(port):
    ok, p = payload(post("/Jb8tGx3PnV", camera("127.0.0.1", port))[1])
    assert ok, p
    return p["RecordingStatus"]


def health(port):
    _, _, body = harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % port)
    return json.loads(body)


def camsim(port, kind, size="320x240", fps=15, seconds=120):
    return subprocess.Popen([harness.CAMSIM, "--dest", "127.0.0.1:%d" % port, "--kind", kind, "--size", size,
                             "--fps", str(fps), "--duration", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_until(cond, timeout, what, backend=None):
    deadline = time.monotonic() + timeout
    while not cond():
        if backend is not None and backend.proc.poll() is not None:
            raise AssertionError("the back end exited (status %d) while waiting for %s" %
                                 (backend.proc.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Cameras(unittest.TestCase):
    """One camera of each kind, each recorded, on a back end started by the
    test case with a recording directory of its choice."""

    def start(self, recdir, wrapper=(), prepare=None):
        """prepare: called once the back end runs, before anything is recorded."""
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.backend = harness.Backend(args=[recdir], wrapper=wrapper)
        if prepare:
            prepare()
        self.ports = {MJPEG: harness.free_udp_port(), H264: harness.free_udp_port(), ZYRA: harness.free_udp_port()}
        for port in self.ports.values():
            post("/Tq7mWv2RkP", camera("127.0.0.1", port))
        self.senders = [
            camsim(self.ports[MJPEG], "mjpeg"),
            harness.ffmpeg_sender(self.ports[H264], "h264", size="320x240", rate=30, seconds=120),
            camsim(self.ports[ZYRA], "stereo"),
        ]
        for kind, port in self.ports.items():
            harness.wait_ready("127.0.0.1", port, kind)
        self.files = {kind: record("127.0.0.1", port, True, 15) for kind, port in self.ports.items()}
        # The H.264 camera's live view: a WebRTC viewer that decodes it.
        self.viewer = R.AiortcViewer()
        self.addCleanup(self.viewer.kill)
        offer = dict(camera("127.0.0.1", self.ports[H264]),
                     SessionDescription={"type": "offer", "sdp": self.viewer.offer_sdp})
        ok, p = payload(post("/Dv9rNq2TyH", offer)[1])
        self.assertTrue(ok, p)
        self.viewer.answer(p["SessionDescription"]["sdp"])
        self.assertEqual(self.viewer.wait_frame(20).split()[0], "320x240")

    def tearDown(self):
        for s in getattr(self, "senders", []):
            s.kill()
            s.wait()
        if hasattr(self, "backend"):
            self.backend.stop()

    def check_streaming_and_views(self):
        """The back end is alive, every camera healthy, the recordings still
        on, the MJPEG views (both eyes of the stereo camera) show new images,
        and the WebRTC viewer goes on decoding the H.264 camera."""
        self.assertIsNone(self.backend.proc.poll(), "the back end has exited")
        for kind, port in self.ports.items():
            h = health(port)
            self.assertEqual((h["isCutOff"], h["streamType"]), (False, kind), h)
            self.assertGreater(h["bitrate"], 0, kind)
            self.assertTrue(recording_status(port), kind)
        for port, eye in ((self.ports[MJPEG], None), (self.ports[ZYRA], None), (self.ports[ZYRA], "right")):
            view = harness.MjpegView("127.0.0.1", port, eye=eye)
            distinct = set()
            started = time.monotonic()
            while time.monotonic() - started < 1.0:
                distinct.add(view.next_part())
            view.close()
            # A 15 images a second camera: about 15 distinct parts a second.
            self.assertGreaterEqual(len(distinct), 5, (port, eye))
        frames = self.viewer.count_prefix("frame ")
        time.sleep(1.0)
        # A 30 frames a second camera.
        self.assertGreaterEqual(self.viewer.count_prefix("frame ") - frames, 10, "WebRTC view")

    def check_readable(self, paths, contiguous=True):
        """Every recording consists of whole records only; contiguous: the
        recording has no gap before its end."""
        with open(paths[MJPEG], "rb") as f:
            images = harness.split_jpegs(f.read())
        self.assertGreater(len(images), 0)
        for image in images:
            self.assertEqual(harness.jpeg_size(image), (320, 240))
            self.assertEqual(image[-2:], b"\xff\xd9", "an image cut short")
        with open(paths[H264], "rb") as f:
            stream = f.read()
        units = h264_units(stream)
        self.assertGreater(len(units), 0)
        for at, unit in units:
            # A whole unit: a NAL header of a single-unit type, nothing left
            # of an aggregation or a fragment.
            self.assertTrue(unit and unit[0] & 0x80 == 0 and 1 <= unit[0] & 0x1F <= 23, "unit at %d" % at)
        # A failed write may end the stream inside an access unit (its
        # parameter sets or first slices written, the rest not); everything
        # before that access unit decodes. A gap in the middle (the disk full
        # for a while) leaves pictures whose references are missing.
        head = os.path.join(self.scratch.name, "head.h264")
        with open(head, "wb") as f:
            f.write(stream[:last_access_unit(units)])
        self.assertGreater(int(harness.ffprobe_stream(head)["nb_read_frames"]), 0)
        if contiguous:
            self.assertEqual(harness.decode_errors(head), "")
        with open(paths[ZYRA], "rb") as f:
            header, blocks, tail = harness.read_zyra(f.read())
        self.assertEqual((header["width"], header["height"], header["fps"]), (320, 240, 15))
        self.assertEqual(tail, b"", "a block cut short")
        self.assertGreater(len(blocks), 0)
        for _, left, right in blocks:
            self.assertEqual(harness.jpeg_size(left), (320, 240))
            self.assertEqual(harness.jpeg_size(right), (320, 240))
        return {MJPEG: len(images), ZYRA: blocks}

    def stop_recordings(self):
        for kind, port in self.ports.items():
            self.assertEqual(record("127.0.0.1", port, False), self.files[kind])


class FileThatCannotGrow(Cameras):
    """The back end runs under a file-size limit (ulimit -f, with the default
    SIGXFSZ action): every recording reaches it and its writes fail."""

    LIMIT = 200 * 1024

    def test_recordings_at_the_file_size_limit(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        recdir = os.path.join(tmp.name, "rec")
        self.start(recdir, wrapper=["prlimit", "--fsize=%d" % self.LIMIT, "--"])
        paths = {kind: os.path.join(recdir, name) for kind, name in self.files.items()}
        # The largest record of each kind that may not fit any more: a
        # 320x240 image, an H.264 slice of at most 1200 bytes, a block of two.
        margin = {MJPEG: 40 * 1024, H264: 2 * 1024, ZYRA: 80 * 1024}
        wait_until(lambda: all(os.path.getsize(paths[k]) > self.LIMIT - margin[k] for k in paths), 40,
                   "every recording to reach the limit", self.backend)
        time.sleep(1.0)  # writes go on failing meanwhile
        self.check_streaming_and_views()
        self.stop_recordings()
        self.check_readable(paths)
        for kind, path in paths.items():
            self.assertLessEqual(os.path.getsize(path), self.LIMIT, kind)
        # The cameras go on and a new recording starts afresh.
        name = record("127.0.0.1", self.ports[MJPEG], True)
        wait_until(lambda: os.path.getsize(os.path.join(recdir, name)) > 0, 10, "the new recording")
        self.assertEqual(record("127.0.0.1", self.ports[MJPEG], False), name)


def h264_units(stream):
    """The NAL units of an Annex-B stream written with four-byte start codes,
    as (offset, unit) pairs."""
    code = b"\x00\x00\x00\x01"
    starts = []
    at = stream.find(code)
    while at >= 0:
        starts.append(at)
        at = stream.find(code, at + 4)
    if not starts or starts[0] != 0:
        raise AssertionError("the stream does not begin with a start code")
    return [(a, stream[a + 4:b]) for a, b in zip(starts, starts[1:] + [len(stream)])]


def last_access_unit(units):
    """Offset of the last access unit: its first slice (first_mb_in_slice 0,
    a leading 1 bit) with the parameter sets, SEI and delimiter before it."""
    first = max((i for i, (_, u) in enumerate(units) if u[0] & 0x1F in (1, 5) and len(u) > 1 and u[1] & 0x80),
                default=0)
    while first > 0 and units[first - 1][1][0] & 0x1F in (6, 7, 8, 9):
        first -= 1
    return units[first][0]


def namespace_flags():
    """unshare flags for a mount namespace of our own, or None when this
    system allows none."""
    flags = ["-m"] if os.geteuid() == 0 else ["-rm"]
    probe = subprocess.run(["unshare", *flags, "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True)
    return flags if probe.returncode == 0 else None


class DiskThatFillsUp(Cameras):
    """The recording directory is a small tmpfs, private to the back end's
    mount namespace: the disk fills up, then has room again."""

    SIZE_KB = 1536
    BALLAST = 512 * 1024

    def test_recordings_on_a_full_disk_and_after_room_is_made(self):
        flags = namespace_flags()
        if flags is None:
            self.skipTest("no mount namespace available for a private tmpfs")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        recdir = os.path.join(tmp.name, "rec")
        os.mkdir(recdir)
        mount = 'mount -t tmpfs -o size=%dk tmpfs "%s" && exec "$@"' % (self.SIZE_KB, recdir)
        inside = None

        def ballast():
            # The tmpfs is visible only inside the back end's namespace.
            nonlocal inside
            inside = "/proc/%d/root%s" % (self.backend.proc.pid, recdir)
            with open(os.path.join(inside, "ballast"), "wb") as f:
                f.write(b"\0" * self.BALLAST)

        self.start(recdir, wrapper=["unshare", *flags, "sh", "-c", mount, "sh"], prepare=ballast)

        def free():
            st = os.statvfs(inside)
            return st.f_bavail * st.f_frsize

        paths = {kind: os.path.join(inside, name) for kind, name in self.files.items()}
        wait_until(lambda: free() < 64 * 1024, 30, "the disk to fill up", self.backend)
        time.sleep(1.0)
        self.check_streaming_and_views()
        full = {k: os.path.getsize(p) for k, p in paths.items()}

        os.remove(os.path.join(inside, "ballast"))
        # Recording resumes; the stereo and MJPEG recordings fill the disk again.
        wait_until(lambda: all(os.path.getsize(paths[k]) > full[k] for k in (MJPEG, ZYRA)), 20,
                   "the recordings to resume", self.backend)
        time.sleep(1.0)
        self.check_streaming_and_views()
        self.stop_recordings()
        out = os.path.join(tmp.name, "out")
        os.mkdir(out)
        copies = {}
        for kind, path in paths.items():
            copies[kind] = os.path.join(out, os.path.basename(path))
            shutil.copyfile(path, copies[kind])
        counts = self.check_readable(copies, contiguous=False)
        # Blocks were written before the disk filled and after room was made:
        # a gap of over a second between two of them.
        stamps = [t for t, _, _ in counts[ZYRA]]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertGreater(max(gaps), 1000, "no block written after room was made")


class KilledDuringStereoRecording(unittest.TestCase):
    def test_file_parses_up_to_its_last_whole_block(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        recdir = os.path.join(tmp.name, "rec")
        backend = harness.Backend(args=[recdir])
        self.addCleanup(backend.stop)
        port = harness.free_udp_port()
        post("/Tq7mWv2RkP", camera("127.0.0.1", port))
        sender = camsim(port, "stereo", size="640x480", fps=30, seconds=60)
        self.addCleanup(lambda: (sender.kill(), sender.wait()))
        harness.wait_ready("127.0.0.1", port, ZYRA)
        path = os.path.join(recdir, record("127.0.0.1", port, True, 30))
        wait_until(lambda: os.path.getsize(path) > 1 << 20, 20, "a megabyte of recording")
        os.kill(backend.proc.pid, signal.SIGKILL)
        backend.proc.wait(timeout=10)
        with open(path, "rb") as f:
            data = f.read()
        header, blocks, tail = harness.read_zyra(data)
        self.assertEqual((header["cameras"], header["width"], header["height"], header["fps"]), (2, 640, 480, 30))
        self.assertGreater(len(blocks), 10)
        for _, left, right in blocks:
            self.assertEqual(harness.jpeg_size(left), (640, 480))
            self.assertEqual(harness.jpeg_size(right), (640, 480))
            self.assertEqual((left[-2:], right[-2:]), (b"\xff\xd9", b"\xff\xd9"))
        # What follows the last whole block is at most one block begun.
        largest = max(16 + len(l) + len(r) for _, l, r in blocks)
        self.assertLess(len(tail), 2 * largest)
        print("killed after %d whole blocks, %d bytes of a block begun" % (len(blocks), len(tail)))


if __name__ == "__main__":
    unittest.main()
