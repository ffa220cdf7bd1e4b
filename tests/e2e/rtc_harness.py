"""Helpers of the WebRTC end-to-end tests: the answering test program
(rtc_answerer), a camera played by ffmpeg, and viewer processes."""

import base64
import os
import re
import signal
import subprocess

import harness

ANSWERER = os.path.join(harness.BUILD_DIR, "tests", "rtc_answerer")
HERE = os.path.dirname(os.path.abspath(__file__))
STATE_LINE = re.compile(r"^Connection State has changed (\w+) \n$")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def unb64(text):
    return base64.b64decode(text).decode()


class Process:
    """A child whose stdout lines are collected; stdin takes lines."""

    def __init__(self, args, stdin=True, env=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # A session of its own, so that kill() also ends what the child
        # started (Chromium under its driver).
        self.proc = subprocess.Popen(
            args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, start_new_session=True)
        self.stdout = harness.Output(self.proc.stdout)
        self.stderr = harness.Output(self.proc.stderr)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def last_with(self, prefix, timeout=10.0):
        """Waits for a line starting with prefix; returns the newest such line's rest."""
        self.stdout.wait_for(lambda lines: any(l.startswith(prefix) for l in lines), timeout)
        return [l for l in self.stdout.lines if l.startswith(prefix)][-1][len(prefix):].rstrip("\n")

    def count_prefix(self, prefix):
        with self.stdout._cond:
            return sum(l.startswith(prefix) for l in self.stdout.lines)

    def kill(self):
        """Ends the child and everything it started at once, without a word to
        anyone (as a viewer that vanishes does)."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


class Answerer(Process):
    def __init__(self, *flags):
        super().__init__([ANSWERER, "0", *flags])
        self.port = int(self.last_with("listening "))

    def offer(self, sdp, kind="offer", timeout=10.0):
        """Posts an offer; returns ("answer", sdp) or ("error", text)."""
        before = self.count_prefix("answer ") + self.count_prefix("error ")
        self.send("offer %s %s" % (kind, b64(sdp)))
        self.stdout.wait_for(
            lambda lines: sum(l.startswith(("answer ", "error ")) for l in lines) > before, timeout)
        line = [l for l in self.stdout.lines if l.startswith(("answer ", "error "))][before]
        word, rest = line.rstrip("\n").split(" ", 1)
        return (word, unb64(rest) if word == "answer" else rest)

    def states(self):
        with self.stdout._cond:
            return [m.group(1) for m in (STATE_LINE.match(l) for l in self.stdout.lines) if m]

    def stats(self):
        before = self.count_prefix("stats ")
        self.send("stats")
        self.stdout.wait_for(lambda lines: sum(l.startswith("stats ") for l in lines) > before)
        line = [l for l in self.stdout.lines if l.startswith("stats ")][-1]
        return dict(kv.split("=") for kv in line.split()[1:])


def camera(port, size="640x480", gop=30):
    """ffmpeg playing an H.264 camera (packetization mode 0) at 30 fps, with a
    key frame every gop frames."""
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
            "-i", "testsrc=size=%s:rate=30" % size, "-pix_fmt", "yuv420p", "-c:v", "libx264",
            "-profile:v", "baseline", "-g", str(gop), "-rtpflags", "h264_mode0",
            "-x264-params", "slice-max-size=1200", "-f", "rtp", "-payload_type", "96",
            "rtp://127.0.0.1:%d" % port]
    return Process(args, stdin=False)


class AiortcViewer(Process):
    def __init__(self, *flags):
        super().__init__(["/usr/bin/python3", os.path.join(HERE, "aiortc_viewer.py"), *flags])
        self.offer_sdp = unb64(self.last_with("offer ", timeout=20))

    def answer(self, sdp):
        self.send("answer " + b64(sdp))

    def wait_frame(self, timeout=10.0):
        return self.last_with("frame ", timeout)


class ChromiumViewer(AiortcViewer):
    def __init__(self, *flags):
        Process.__init__(self, ["node", os.path.join(HERE, "chromium_viewer.js"), *flags])
        self.offer_sdp = unb64(self.last_with("offer ", timeout=60))
