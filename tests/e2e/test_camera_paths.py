"""Cameras of every kind through the real back end: recognition, the MJPEG
live view, health, and recordings checked with ffprobe and the converter."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import harness
from harness import camera, post, payload


def record(ip, port, on, frame_rate=0):
    status, body = post("/Zk5fLm7CwR", dict(camera(ip, port), RecordFlag=on, FrameRate=frame_rate))
    ok, p = payload(body)
    assert ok, p
    return p["Filename"]


class CameraPaths(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.recdir = os.path.join(self.tmp.name, "recordings")
        self.backend = harness.Backend(args=[self.recdir])
        self.senders = []

    def tearDown(self):
        for s in self.senders:
            s.kill()
            s.wait()
        self.backend.stop()
        self.tmp.cleanup()

    def connect(self, port):
        status, body = post("/Tq7mWv2RkP", camera("127.0.0.1", port))
        self.assertEqual(body, b'{"status":"analyzing"}\n')

    def test_mjpeg_camera_view_health_and_recording(self):
        port = harness.free_udp_port()
        self.connect(port)
        # A camera at 10 images a second, so that the 30-a-second view shows each one several times.
        self.senders.append(harness.ffmpeg_sender(port, "mjpeg", size="320x240", rate=10))
        harness.wait_ready("127.0.0.1", port, "MJPEG")

        view = harness.MjpegView("127.0.0.1", port)
        self.assertEqual(view.status, 200)
        self.assertEqual(view.content_type, "multipart/x-mixed-replace; boundary=frame")
        first = view.next_part()
        self.assertEqual(harness.jpeg_size(first), (320, 240))
        view.close()

        name = record("127.0.0.1", port, True)
        self.assertRegex(name, r"^127-0-0-1_%d__\d+\.mjpeg$" % port)
        # A view opened now has no parts queued from before the recording
        # began (a busy client may lag a view by several images).
        view = harness.MjpegView("127.0.0.1", port)
        served = []
        started = time.monotonic()
        while time.monotonic() - started < 2.0:
            served.append(view.next_part())
        self.assertEqual(record("127.0.0.1", port, False), name)
        view.close()
        # About 30 parts a second, whatever the camera's rate.
        self.assertGreater(len(served), 25)
        self.assertLess(len(served), 75)

        status, headers, body = harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % port)
        health = json.loads(body)
        self.assertEqual(list(health), ["isCutOff", "streamType", "bitrate"])
        self.assertEqual((health["isCutOff"], health["streamType"]), (False, "MJPEG"))
        self.assertGreater(health["bitrate"], 0)

        with open(os.path.join(self.recdir, name), "rb") as f:
            recorded = harness.split_jpegs(f.read())
        self.assertGreater(len(recorded), 10)
        for image in recorded:
            self.assertEqual(harness.jpeg_size(image), (320, 240))
        # The recording holds the images the view showed meanwhile, byte for
        # byte and in the same order (a view on a busy machine may skip an
        # image: its late ticks are dropped).
        distinct = [img for i, img in enumerate(served) if i == 0 or img != served[i - 1]]
        inner = distinct[1:-1]
        self.assertGreater(len(inner), 5)
        at = recorded.index(inner[0])
        for image in inner[1:]:
            at = recorded.index(image, at + 1)

        # The recording converts and plays.
        avi = os.path.join(self.tmp.name, "clip.avi")
        conv = subprocess.run([harness.AVICONV, os.path.join(self.recdir, name), avi, "10"], capture_output=True,
                              text=True)
        self.assertEqual(conv.returncode, 0, conv.stderr)
        probe = harness.ffprobe_stream(avi)
        self.assertEqual((probe["width"], probe["height"], int(probe["nb_read_frames"])), (320, 240, len(recorded)))
        self.assertEqual(harness.decode_errors(avi), "")

        # Stopping the camera connection ends the view at its next tick.
        view = harness.MjpegView("127.0.0.1", port)
        self.assertIsNotNone(view.next_part())
        post("/Mc2hQy6WsK", camera("127.0.0.1", port))
        deadline = time.monotonic() + 2
        while view.next_part() is not None:
            self.assertLess(time.monotonic(), deadline)

    def test_h264_camera_recording_decodes(self):
        port = harness.free_udp_port()
        self.connect(port)
        self.senders.append(harness.ffmpeg_sender(port, "h264", size="320x240", rate=30))
        harness.wait_ready("127.0.0.1", port, "H264")
        status, headers, body = harness.request("GET", "/Pw3jKs6XbM?ip=127.0.0.1&port=%d" % port)
        self.assertEqual((status, body), (404, b"Not found or invalid stream type\n"))
        name = record("127.0.0.1", port, True, 30)
        self.assertTrue(name.endswith(".h264"))
        time.sleep(2.5)
        ok, status_payload = payload(post("/Jb8tGx3PnV", camera("127.0.0.1", port))[1])
        self.assertTrue(status_payload["RecordingStatus"])
        self.assertAlmostEqual(status_payload["Timestamp"], time.time(), delta=5)
        self.assertEqual(record("127.0.0.1", port, False), name)
        path = os.path.join(self.recdir, name)
        with open(path, "rb") as f:
            head = f.read(5)
        self.assertEqual(head[:4], b"\x00\x00\x00\x01")
        self.assertEqual(head[4] & 0x1F, 7, "the file begins with a sequence parameter set")
        probe = harness.ffprobe_stream(path)
        self.assertEqual((probe["codec_name"], probe["width"], probe["height"]), ("h264", 320, 240))
        self.assertGreater(int(probe["nb_read_frames"]), 30)
        self.assertEqual(harness.decode_errors(path), "")

    def test_stereo_camera_view_and_recording(self):
        port = harness.free_udp_port()
        self.connect(port)
        self.senders.append(subprocess.Popen(
            [harness.CAMSIM, "--dest", "127.0.0.1:%d" % port, "--kind", "stereo", "--size", "320x240", "--fps", "15",
             "--duration", "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        harness.wait_ready("127.0.0.1", port, "ZYRA")
        left = harness.MjpegView("127.0.0.1", port)
        right = harness.MjpegView("127.0.0.1", port, eye="right")
        l, r = left.next_part(), right.next_part()
        left.close()
        right.close()
        self.assertEqual(harness.jpeg_size(l), (320, 240))
        self.assertEqual(harness.jpeg_size(r), (320, 240))
        self.assertNotEqual(l, r)

        name = record("127.0.0.1", port, True, 15)
        self.assertTrue(name.endswith(".zyra"))
        time.sleep(1.5)
        self.assertEqual(record("127.0.0.1", port, False), name)
        with open(os.path.join(self.recdir, name), "rb") as f:
            data = f.read()
        width, height, fps, blocks = harness.zyra_blocks(data)
        self.assertEqual((width, height, fps), (320, 240, 15))
        for _, left_image, right_image in blocks:
            self.assertEqual(harness.jpeg_size(left_image), (320, 240))
            self.assertEqual(harness.jpeg_size(right_image), (320, 240))
        self.assertGreater(len(blocks), 10)


if __name__ == "__main__":
    unittest.main()
