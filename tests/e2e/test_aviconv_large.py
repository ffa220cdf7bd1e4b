"""The converter on an input above 1 GiB: the AVI needs a second RIFF
segment ("AVIX") and still plays from start to end."""

import os
import subprocess
import tempfile
import unittest

import aviutil

GIB = 1 << 30


class LargeInput(unittest.TestCase):
    def test_two_segments_play_through(self):
        # TMPDIR may point to a roomier disk; about 2.3 GB are needed.
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "noise.jpg")
            # Noise compresses badly: a big image, so fewer frames to decode.
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "nullsrc=s=1280x720,geq=lum='random(1)*255':cb=128:cr=128",
                            "-frames:v", "1", "-q:v", "2", image], check=True, timeout=120)
            with open(image, "rb") as f:
                jpeg = f.read()
            count = (GIB + GIB // 16) // len(jpeg) + 1
            src = os.path.join(tmp, "large.mjpeg")
            with open(src, "wb") as f:
                block = jpeg * 64
                for _ in range(count // 64):
                    f.write(block)
                f.write(jpeg * (count % 64))
            self.assertGreater(os.path.getsize(src), GIB)

            out = os.path.join(tmp, "large.avi")
            status, stdout, stderr = aviutil.run_aviconv(src, out)
            os.remove(src)
            self.assertEqual((status, stderr), (0, ""))
            self.assertTrue(stdout.endswith("\nTotal Frames: %d\nSuccess!\n" % count), stdout[-200:])

            segments = aviutil.riff_segments(out)
            self.assertEqual([form for _, _, form in segments], ["AVI ", "AVIX"])
            # The first segment stops near 1 GiB (plus its index chunk).
            self.assertLessEqual(segments[0][1], GIB + 8 * count + 32)
            self.assertGreater(segments[0][1], GIB - len(jpeg) - 8 - 67584)

            info = aviutil.probe_stream(out)
            self.assertEqual((info["width"], info["height"]), (1280, 720))
            self.assertEqual(int(info["nb_read_packets"]), count)
            self.assertEqual(info["nb_frames"], str(count))
            # Every frame decodes, and to the one repeated picture.
            frames, errors = aviutil.decode_checksums(out)
            self.assertEqual(errors, "")
            self.assertEqual(len(frames), count)
            self.assertEqual(len(set(frames)), 1)


if __name__ == "__main__":
    unittest.main()
