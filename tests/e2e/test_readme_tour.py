"""Runs the tour of README.md, command for command, so that it cannot rot.

The tour's command blocks are the ```sh blocks that follow a marker comment
<!-- tour:NAME --> in README.md. Each block runs with bash (-e: a failing
command fails the test) exactly as written, with these differences, all of
them made here in the open:

- The working directory is a scratch directory that stands in for the top of
  the repository: it holds symbolic links "build" (to BUILD_DIR) and "demo"
  (to the repository's demo/), so the tour's relative paths work unchanged and
  its output files (clip.h264, clip.avi) land in the scratch directory.
- TMPDIR is a scratch directory too, for the back end and for the commands, so
  the recording directory ${TMPDIR:-/tmp}/Lumetra is a fresh one.
- "scripts/run.sh" installs packages, builds and then starts the back end; the
  test tree is built already, so the test starts build/backend/backend with
  the same arguments instead.
- ffplay gets SDL's dummy video and audio drivers (no display here).
- What the tour leaves to a person (opening the demo page, pressing its
  buttons) is done by headless Chromium through demo_page.js, once with the
  page from the tour's static server and once from disk.

A command's comment of the form "# {...}" is the answer the tour promises; the
test checks that the block's output holds these answers in order ("…" stands
for any text)."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

import demo_harness
import harness
from demo_harness import DemoPage

README = os.path.join(harness.SOURCE_DIR, "README.md")
BLOCK = re.compile(r"<!-- tour:(\w+) -->\s*\n```sh\n(.*?)\n```", re.S)


def tour_blocks(text):
    blocks = {}
    for name, body in BLOCK.findall(text):
        if name in blocks:
            raise AssertionError("two tour blocks named " + name)
        blocks[name] = body
    return blocks


def promised_answers(block):
    """The answers the block's comments promise, as regular expressions."""
    answers = []
    for line in block.split("\n"):
        m = re.search(r"#\s*(\{.*\})\s*$", line)
        if m:
            answers.append(".*".join(re.escape(piece) for piece in m.group(1).split("…")))
    return answers


class ReadmeTour(unittest.TestCase):
    def setUp(self):
        with open(README, encoding="utf-8") as f:
            self.blocks = tour_blocks(f.read())
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.top = os.path.join(self.tmp.name, "top")
        self.tmpdir = os.path.join(self.tmp.name, "tmpdir")
        os.makedirs(self.top)
        os.makedirs(self.tmpdir)
        os.symlink(os.path.abspath(harness.BUILD_DIR), os.path.join(self.top, "build"))
        os.symlink(os.path.abspath(os.path.join(harness.SOURCE_DIR, "demo")), os.path.join(self.top, "demo"))
        self.env = dict(os.environ, TMPDIR=self.tmpdir, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        self.recdir = os.path.join(self.tmpdir, "Lumetra")

    def run_block(self, name, background=False):
        """Runs a block in bash in its own session, so that what it leaves
        running can be ended with it. Returns the output file's text (for a
        background block: the Popen)."""
        script = self.blocks[name]
        out = open(os.path.join(self.tmp.name, name + ".out"), "w+")
        self.addCleanup(out.close)
        proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=self.top, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(self.end_session, proc)
        if background:
            return proc
        try:
            rc = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("tour block %s did not finish" % name)
        out.seek(0)
        text = out.read()
        self.assertEqual(rc, 0, "tour block %s failed:\n%s\n--- output:\n%s" % (name, script, text))
        return text

    @staticmethod
    def end_session(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)

    def assert_answers(self, name, output):
        pos = 0
        for answer in promised_answers(self.blocks[name]):
            m = re.compile(answer).search(output, pos)
            self.assertIsNotNone(m, "tour block %s: no answer like %s after offset %d in:\n%s"
                                 % (name, answer, pos, output))
            pos = m.end()

    def open_page(self, url):
        page = DemoPage(url)
        self.addCleanup(page.kill)
        return page

    def test_tour(self):
        self.assertEqual(sorted(self.blocks), ["backend", "cameras", "convert", "page", "shell"])
        self.assertGreaterEqual(len(promised_answers(self.blocks["shell"])), 5)

        # Terminal 1. The one substitution of a command: run.sh's last step alone.
        backend = self.blocks["backend"]
        self.assertEqual(backend.count("scripts/run.sh"), 1)
        self.blocks["backend"] = backend.replace("scripts/run.sh", "exec build/backend/backend")
        self.run_block("backend", background=True)
        harness.wait_for_ports(harness.PORTS)

        # Terminal 2: the cameras keep running in the background.
        self.run_block("cameras")
        # Terminal 3: by hand with curl.
        shell = self.run_block("shell")
        self.assert_answers("shell", shell)
        recorded = sorted(os.listdir(self.recdir))
        self.assertEqual(len(recorded), 1, recorded)
        self.assertRegex(recorded[0], r"^127-0-0-1_5004__\d+\.mjpeg$")

        # The demo page from the tour's static server: the H.264 camera in the
        # WebRTC view.
        self.run_block("page", background=True)
        harness.wait_for_ports([8000])
        page = self.open_page(demo_harness.page_url(5006, base="http://127.0.0.1:8000/"))
        shown = page.wait_until(demo_harness.views_ready({"video": (640, 480)}), "the WebRTC view", timeout=30)
        self.assertEqual(shown["texts"]["type"], "H264")
        self.assertGreater(shown["views"]["video"]["colours"], 8, "the test pattern, not a blank picture")
        page.click("stop")
        page.wait_until(lambda s: s["texts"]["state"] == "stopped", "the stopped connection")
        self.assertEqual(page.errors(), [])

        # From disk: the stereo camera, both eyes.
        page = self.open_page(demo_harness.page_url(5008))
        shown = page.wait_until(demo_harness.views_ready({"view-left": (640, 480), "view-right": (640, 480)}),
                                "both eyes")
        self.assertNotEqual(shown["views"]["view-left"]["sum"], shown["views"]["view-right"]["sum"])
        page.click("stop")
        page.wait_until(lambda s: s["texts"]["state"] == "stopped", "the stopped connection")

        # From disk: ffmpeg's Motion JPEG camera, watched and recorded.
        page = self.open_page(demo_harness.page_url(5010))
        page.wait_until(demo_harness.views_ready({"view-left": (640, 480)}), "the MJPEG view")
        page.wait_until(lambda s: s["texts"]["health-type"] == "MJPEG" and s["texts"]["health-cutoff"] == "false",
                        "the health")
        page.click("record")
        shown = page.wait_until(lambda s: s["texts"]["rec-state"] == "yes", "the recording")
        name = shown["texts"]["rec-file"]
        self.assertRegex(name, r"^127-0-0-1_5010__\d+\.mjpeg$")
        shown = page.wait_until(lambda s: s["texts"]["rec-elapsed"] in ("0:02", "0:03"), "two seconds elapsed",
                                timeout=10)
        page.click("record")
        page.wait_until(lambda s: s["texts"]["rec-state"] == "no", "the stopped recording")
        page.click("stop")
        page.wait_until(lambda s: s["texts"]["state"] == "stopped", "the stopped connection")
        # Connected again, the page shows the live picture, not the last one
        # of the earlier view.
        page.click("connect")
        first = page.wait_until(demo_harness.views_ready({"view-left": (640, 480)}), "the MJPEG view again")
        page.wait_until(lambda s: s["views"]["view-left"]["sum"] != first["views"]["view-left"]["sum"],
                        "the picture moving", timeout=5)
        page.click("stop")
        page.wait_until(lambda s: s["texts"]["state"] == "stopped", "the stopped connection")
        self.assertEqual(page.errors(), [])
        # The page's recording is the newest, which the tour converts.
        self.assertIn(name, os.listdir(self.recdir))

        converted = self.run_block("convert")
        avi = os.path.join(self.top, "clip.avi")
        with open(os.path.join(self.recdir, name), "rb") as f:
            images = len(harness.split_jpegs(f.read()))
        self.assertGreater(images, 30)
        self.assertIn("codec_name=mjpeg\nwidth=640\nheight=480\n", converted)
        self.assertIn("nb_read_frames=%d\n" % images, converted)
        self.assertEqual(harness.decode_errors(avi), "")


if __name__ == "__main__":
    unittest.main()
