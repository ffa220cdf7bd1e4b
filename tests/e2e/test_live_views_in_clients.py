"""The live views of the real back end in real clients: the WebRTC endpoint
with aiortc and headless Chromium, and the MJPEG view in an <img> of headless
Chromium. Run inside a network namespace with only loopback up."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import harness
import rtc_harness as R
from harness import camera, payload, post

HERE = os.path.dirname(os.path.abspath(__file__))


def offer_record(port, sdp, kind="offer"):
    return dict(camera("127.0.0.1", port), SessionDescription={"type": kind, "sdp": sdp})


class LiveViews(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.backend = harness.Backend(args=[os.path.join(self.tmp.name, "rec")])
        self.addCleanup(self.backend.stop)

    def h264_camera(self):
        port = harness.free_udp_port()
        self.assertEqual(post("/Tq7mWv2RkP", camera("127.0.0.1", port))[1], b'{"status":"analyzing"}\n')
        cam = R.camera(port)
        self.addCleanup(cam.kill)
        harness.wait_ready("127.0.0.1", port, "H264")
        return port

    def answer_for(self, port, viewer):
        ok, p = payload(post("/Dv9rNq2TyH", offer_record(port, viewer.offer_sdp))[1])
        self.assertTrue(ok, p)
        self.assertEqual(list(p), ["SessionDescription"])
        self.assertEqual(p["SessionDescription"]["type"], "answer")
        sdp = p["SessionDescription"]["sdp"]
        self.assertTrue(any(" 127.0.0.1 " in l for l in sdp.split("\r\n") if l.startswith("a=candidate:")), sdp)
        return sdp

    def test_aiortc_and_chromium_decode_the_camera(self):
        port = self.h264_camera()
        for make in (R.AiortcViewer, R.ChromiumViewer):
            viewer = make()
            self.addCleanup(viewer.kill)
            viewer.answer(self.answer_for(port, viewer))
            self.assertEqual(viewer.wait_frame(15).split()[0], "640x480", make.__name__)
        self.backend.stdout.wait_line("Connection State has changed connected \n")
        # Stopping the camera connection closes its peer connection.
        post("/Mc2hQy6WsK", camera("127.0.0.1", port))
        self.backend.stdout.wait_line("Connection State has changed closed \n")

    def test_refusals(self):
        port = self.h264_camera()
        viewer = R.AiortcViewer()
        self.addCleanup(viewer.kill)
        cases = [
            (offer_record(1, viewer.offer_sdp), "Camera connection not initialized. Call /connect first."),
            (offer_record(port, "this is not SDP"), "Error with RTC offer"),
            (offer_record(port, viewer.offer_sdp, "answer"), "Error with RTC offer"),
        ]
        mjpeg_port = harness.free_udp_port()
        post("/Tq7mWv2RkP", camera("127.0.0.1", mjpeg_port))
        cases.append((offer_record(mjpeg_port, viewer.offer_sdp), "This camera isn't H264"))
        for record, message in cases:
            ok, p = payload(post("/Dv9rNq2TyH", record)[1])
            self.assertFalse(ok)
            self.assertEqual(p, {"Error": message})

    def test_mjpeg_view_in_an_img_element(self):
        port = harness.free_udp_port()
        post("/Tq7mWv2RkP", camera("127.0.0.1", port))
        sender = harness.ffmpeg_sender(port, "mjpeg", size="320x240", rate=30)
        self.addCleanup(lambda: (sender.kill(), sender.wait()))
        harness.wait_ready("127.0.0.1", port, "MJPEG")
        shot = os.path.join(self.tmp.name, "view.png")
        url = "http://127.0.0.1:8569/Pw3jKs6XbM?ip=127.0.0.1&port=%d" % port
        out = subprocess.run(["node", os.path.join(HERE, "chromium_mjpeg_view.js"), url, shot],
                             capture_output=True, text=True, timeout=120)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", result, out.stderr)
        self.assertEqual((result["width"], result["height"]), (320, 240))
        self.assertGreater(result["colours"], 8, "the test pattern, not a blank picture")
        self.assertTrue(result["changed"], "the picture moves")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
