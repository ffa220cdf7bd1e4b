"""The WebRTC view with real viewers (aiortc, headless Chromium) over
loopback: offer and answer, decoded frames, refused descriptions, a second
viewer, and a viewer that vanishes. The answering side is rtc_answerer, which
runs the endpoint's sequence on the webrtcutil module; ffmpeg plays the
H.264 camera. Run inside a network namespace with only loopback up."""

import os
import re
import time
import unittest

import rtc_harness as R

# The viewer decodes what the camera sends, at its size, within this time.
FRAME_WAIT = 10.0


def answer_lines(sdp, prefix):
    return [l for l in sdp.split("\r\n") if l.startswith(prefix)]


class AnswerShape:
    def check_answer(self, sdp, payload_type, fmtp_mode):
        self.assertTrue(sdp.startswith("v=0\r\n"))
        self.assertEqual(answer_lines(sdp, "m=video"), ["m=video 9 UDP/TLS/RTP/SAVPF %d" % payload_type])
        self.assertEqual(answer_lines(sdp, "a=rtpmap:"), ["a=rtpmap:%d H264/90000" % payload_type])
        (fmtp,) = answer_lines(sdp, "a=fmtp:")
        self.assertIn("packetization-mode=%s" % fmtp_mode, fmtp)
        self.assertEqual(fmtp.count("level-asymmetry-allowed"), 1)
        self.assertEqual(answer_lines(sdp, "a=rtcp-fb"), [])
        self.assertIn("a=sendonly", sdp.split("\r\n"))
        self.assertIn("a=msid:camera video", sdp.split("\r\n"))
        candidates = answer_lines(sdp, "a=candidate:")
        self.assertTrue(any(" 127.0.0.1 " in c for c in candidates), candidates)
        # UDP host candidates only: no TCP, no server-reflexive or relay.
        for c in candidates:
            self.assertRegex(c, r"^a=candidate:\S+ 1 UDP \d+ \S+ \d+ typ host$")


class AiortcViewing(unittest.TestCase, AnswerShape):
    def setUp(self):
        self.answerer = R.Answerer()
        self.addCleanup(self.answerer.kill)
        self.camera = R.camera(self.answerer.port)
        self.addCleanup(self.camera.kill)

    def viewer(self):
        v = R.AiortcViewer()
        self.addCleanup(v.kill)
        return v

    def connect(self, v):
        kind, sdp = self.answerer.offer(v.offer_sdp)
        self.assertEqual(kind, "answer", sdp)
        v.answer(sdp)
        return sdp

    def test_answer_carries_candidates_and_frames_decode(self):
        v = self.viewer()
        started = time.monotonic()
        sdp = self.connect(v)
        # aiortc offers H.264 only with packetization-mode=1; the format with
        # the track's profile-level-id (PT 101 of its offer) is chosen.
        self.check_answer(sdp, 101, "1")
        self.assertEqual(v.wait_frame(FRAME_WAIT), "640x480")
        print("aiortc: first frame %.2f s after the offer" % (time.monotonic() - started))
        states = self.answerer.states()
        self.assertEqual(states[0], "checking")
        self.assertTrue(set(states) & {"connected", "completed"}, states)

    def test_type_offer_in_capitals_is_an_offer(self):
        v = self.viewer()
        kind, sdp = self.answerer.offer(v.offer_sdp, kind="Offer")
        self.assertEqual(kind, "answer", sdp)

    def test_second_viewer_takes_the_packets_and_the_first_stays_open(self):
        first = self.viewer()
        self.connect(first)
        first.wait_frame(FRAME_WAIT)
        second = self.viewer()
        self.connect(second)
        self.assertEqual(second.wait_frame(FRAME_WAIT), "640x480")
        # The first viewer gets no more frames, but its connection is not closed.
        time.sleep(1.0)
        frames = first.count_prefix("frame ")
        time.sleep(2.0)
        self.assertEqual(first.count_prefix("frame "), frames)
        self.assertGreater(second.count_prefix("frame "), 30)
        self.assertNotIn("closed", self.answerer.states())
        self.assertEqual(self.answerer.stats()["live"], "2")
        self.assertIn(first.last_with("ice "), ("connected", "completed"))

    def test_vanished_viewer_fails_and_closes_the_camera_listener(self):
        v = self.viewer()
        self.connect(v)
        v.wait_frame(FRAME_WAIT)
        gone = time.monotonic()
        v.kill()
        out = self.answerer.stdout
        out.wait_line("Connection State has changed disconnected \n", timeout=20)
        disconnected = time.monotonic() - gone
        out.wait_line("Connection State has changed failed \n", timeout=60)
        failed = time.monotonic() - gone
        out.wait_line("listener closed", timeout=10)
        out.wait_line("Connection State has changed closed \n", timeout=10)
        print("aiortc vanished: disconnected after %.1f s, failed after %.1f s" % (disconnected, failed))
        self.assertEqual(self.answerer.states()[-3:], ["disconnected", "failed", "closed"])
        self.assertEqual(out.count("listener closed"), 1)
        time.sleep(0.5)
        self.assertEqual(self.answerer.stats()["live"], "0")

    def test_closing_the_connection_reports_closed_and_closes_the_listener(self):
        v = self.viewer()
        self.connect(v)
        v.wait_frame(FRAME_WAIT)
        self.answerer.send("close")
        self.answerer.stdout.wait_line("listener closed", timeout=10)
        self.answerer.stdout.wait_line("Connection State has changed closed \n", timeout=10)
        self.assertNotIn("failed", self.answerer.states())


class RefusedDescriptions(unittest.TestCase):
    def setUp(self):
        self.answerer = R.Answerer()
        self.addCleanup(self.answerer.kill)
        v = R.AiortcViewer()
        self.offer = v.offer_sdp
        v.kill()

    def test_refused_at_the_offer_step(self):
        vp8_only = re.sub(r"a=rtpmap:(99|101) H264/90000\r\n", "", self.offer)
        cases = [
            ("not sdp", "offer", "Hello, camera", "the text is not SDP"),
            ("type answer", "answer", self.offer, 'a description of type "answer" cannot be applied'),
            ("type pranswer", "pranswer", self.offer, 'a description of type "pranswer" cannot be applied'),
            ("type rollback", "rollback", self.offer, 'a description of type "rollback" cannot be applied'),
            ("no h264", "offer", vp8_only, "the offer has no H.264 video"),
        ]
        for name, kind, sdp, cause in cases:
            with self.subTest(name):
                got, text = self.answerer.offer(sdp, kind=kind)
                self.assertEqual(got, "error")
                self.assertTrue(text.startswith("Error with RTC offer: " + cause), text)
        # The refused connections are not closed and report nothing.
        time.sleep(0.3)
        self.assertEqual(self.answerer.states(), [])
        self.assertEqual(self.answerer.stats()["live"], str(len(cases)))


class ChromiumViewing(unittest.TestCase, AnswerShape):
    VIEWER_FLAGS = ()

    def setUp(self):
        self.answerer = R.Answerer()
        self.addCleanup(self.answerer.kill)
        self.camera = R.camera(self.answerer.port)
        self.addCleanup(self.camera.kill)
        self.viewer = R.ChromiumViewer(*self.VIEWER_FLAGS)
        self.addCleanup(self.viewer.kill)

    def connect(self):
        started = time.monotonic()
        kind, sdp = self.answerer.offer(self.viewer.offer_sdp)
        self.assertEqual(kind, "answer", sdp)
        self.viewer.answer(sdp)
        return sdp, started

    def test_answer_and_frames(self):
        sdp, started = self.connect()
        # Chromium offers the track's own format (mode 0, 42e01f): chosen.
        m = re.search(r"a=rtpmap:(\d+) H264/90000\r\na=rtcp-fb:\1 [^\r]*\r\n(?:a=rtcp-fb:[^\r]*\r\n)*"
                      r"a=fmtp:\1 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
                      self.viewer.offer_sdp)
        self.assertIsNotNone(m, self.viewer.offer_sdp)
        self.check_answer(sdp, int(m.group(1)), "0")
        size = self.viewer.wait_frame(FRAME_WAIT)
        print("chromium: first frame %.2f s after the offer" % (time.monotonic() - started))
        self.assertEqual(size.split()[0], "640x480")
        self.viewer.stdout.wait_for(
            lambda lines: any(l.startswith("frame 640x480 ") and int(l.split()[2]) >= 30 for l in lines),
            timeout=FRAME_WAIT)

    def test_silent_camera_does_not_make_the_viewer_look_gone(self):
        # The viewer keeps sending its reports while no media arrives, so
        # presence does not depend on the camera.
        self.connect()
        self.viewer.wait_frame(FRAME_WAIT)
        self.camera.kill()
        time.sleep(12)
        states = self.answerer.states()
        self.assertNotIn("disconnected", states)
        self.assertNotIn("failed", states)

    def test_vanished_viewer_fails_and_closes_the_camera_listener(self):
        self.connect()
        self.viewer.wait_frame(FRAME_WAIT)
        gone = time.monotonic()
        self.viewer.kill()
        out = self.answerer.stdout
        out.wait_line("Connection State has changed disconnected \n", timeout=20)
        disconnected = time.monotonic() - gone
        out.wait_line("Connection State has changed failed \n", timeout=60)
        failed = time.monotonic() - gone
        out.wait_line("listener closed", timeout=10)
        print("chromium vanished: disconnected after %.1f s, failed after %.1f s" % (disconnected, failed))
        self.assertEqual(self.answerer.states()[-3:], ["disconnected", "failed", "closed"])


class ChromiumSendingAudio(unittest.TestCase):
    """A viewer that also sends audio (a microphone): media from the viewer
    is of no interest, but must not stop the view."""

    def test_video_still_plays(self):
        answerer = R.Answerer()
        self.addCleanup(answerer.kill)
        camera = R.camera(answerer.port)
        self.addCleanup(camera.kill)
        viewer = R.ChromiumViewer("--send-audio")
        self.addCleanup(viewer.kill)
        self.assertIn("m=audio", viewer.offer_sdp)
        kind, sdp = answerer.offer(viewer.offer_sdp)
        self.assertEqual(kind, "answer", sdp)
        self.assertIn("m=audio", sdp)
        viewer.answer(sdp)
        self.assertEqual(viewer.wait_frame(FRAME_WAIT).split()[0], "640x480")
        # Frames keep coming while the audio flows in.
        viewer.stdout.wait_for(
            lambda lines: any(l.startswith("frame 640x480 ") and int(l.split()[2]) >= 90 for l in lines),
            timeout=FRAME_WAIT)
        self.assertNotIn("failed", answerer.states())


if __name__ == "__main__":
    unittest.main(verbosity=2)
