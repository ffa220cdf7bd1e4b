"""The converter as a program: an MJPEG file made by ffmpeg is converted,
and ffprobe and ffmpeg read the AVI back."""

import os
import re
import subprocess
import tempfile
import unittest

import aviutil

FATAL_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$")


class Convert(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.tmp.name, "pattern.mjpeg")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                        "-frames:v", "60", "-f", "mjpeg", cls.src], check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def convert(self, *extra):
        out = os.path.join(self.tmp.name, "out.avi")
        if os.path.exists(out):
            os.remove(out)
        status, stdout, stderr = aviutil.run_aviconv(self.src, out, *extra)
        self.assertEqual(stderr, "")
        self.assertEqual(status, 0)
        return out, stdout

    def test_players_read_every_frame(self):
        out, stdout = self.convert()
        self.assertEqual(stdout, "Converting %s -> %s @ 30 FPS\nDetected Resolution: 320x240\n"
                                 "\nTotal Frames: 60\nSuccess!\n" % (self.src, out))
        info = aviutil.probe_stream(out)
        self.assertEqual(info["format_name"], "avi")
        self.assertEqual(info["codec_name"], "mjpeg")
        self.assertEqual((info["width"], info["height"]), (320, 240))
        self.assertEqual(info["r_frame_rate"], "30/1")
        self.assertEqual(info["nb_frames"], "60")
        self.assertEqual(int(info["nb_read_packets"]), 60)
        # Every frame decodes without a complaint, to the same picture as the source.
        frames, errors = aviutil.decode_checksums(out)
        self.assertEqual(errors, "")
        source, _ = aviutil.decode_checksums(self.src, fmt="mjpeg")
        self.assertEqual(len(frames), 60)
        self.assertEqual(frames, source)
        self.assertEqual([s for _, _, s in aviutil.riff_segments(out)], ["AVI "])

    def test_frame_rate_argument(self):
        out, _ = self.convert("+25")
        info = aviutil.probe_stream(out)
        self.assertEqual(info["r_frame_rate"], "25/1")
        duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                   out], capture_output=True, check=True).stdout.decode().strip()
        self.assertAlmostEqual(float(duration), 60 / 25, places=2)

    def test_refusals(self):
        cases = [
            ((), 1, "Usage: aviconv <input.mjpeg> <output.avi> [fps]\n", None),
            (("clip.mjpg",), 1, "", "Error: Input file must have .mjpeg extension. Got: clip.mjpg"),
            ((self.src, "x.avi", "2.5"), 1, "", "Error: FPS must be an integer. Got: 2.5"),
            ((self.src, "x.avi", "0"), 1, "", "Error: FPS must be between 1 and 4294967295. Got: 0"),
        ]
        for args, status, stdout, fatal in cases:
            with self.subTest(args=args):
                got_status, got_out, got_err = aviutil.run_aviconv(*args, cwd=self.tmp.name)
                self.assertEqual((got_status, got_out), (status, stdout))
                if fatal is None:
                    self.assertEqual(got_err, "")
                else:
                    m = FATAL_LINE.match(got_err)
                    self.assertIsNotNone(m, got_err)
                    self.assertEqual(m.group(1), fatal)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "x.avi")))


if __name__ == "__main__":
    unittest.main()
