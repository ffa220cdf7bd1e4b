"""Shared helpers of the end-to-end tests: start the real programs, speak the
back end's request envelope, read its answers."""

import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import threading
import time

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BACKEND = os.path.join(BUILD_DIR, "backend", "backend")
AVICONV = os.path.join(BUILD_DIR, "aviconv", "aviconv")
PORTS = (8569, 8570, 8571)


class Output:
    """Collects a stream's lines in a thread so the child never blocks."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return "".join(self.lines)

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(list of lines) is true; returns it or raises."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if predicate(self.lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out; output so far:\n" + "".join(self.lines))
                self._cond.wait(left)

    def wait_line(self, text, timeout=10.0):
        return self.wait_for(lambda lines: any(text in l for l in lines), timeout)

    def count(self, text):
        with self._cond:
            return sum(text in l for l in self.lines)


class Backend:
    """The real back end, started with the given arguments and environment."""

    def __init__(self, args=(), env=None, wait=True, cwd=None, wrapper=()):
        """wrapper: a command that execs the back end in its own process
        (prlimit, unshare), so that proc.pid is the back end's."""
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([*wrapper, BACKEND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, cwd=cwd)
        self.stdout = Output(self.proc.stdout)
        self.stderr = Output(self.proc.stderr)
        if wait:
            wait_for_ports(PORTS, proc=self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for out, pipe in ((self.stdout, self.proc.stdout), (self.stderr, self.proc.stderr)):
            out._thread.join(timeout=5)
            pipe.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for_ports(ports, timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    for port in ports:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc is not None and proc.poll() is not None:
                    raise AssertionError("back end exited with status %d" % proc.returncode)
                if time.monotonic() > deadline:
                    raise AssertionError("port %d never opened" % port)
                time.sleep(0.02)


def envelope(record):
    return base64.b64encode(json.dumps(record).encode()).decode()


def request(method, path, body=None, headers=None, port=8569, timeout=10):
    """Returns (status, headers as a dict with lower-case names, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def post(path, record, port=8569):
    """POSTs the record in the request envelope; returns (status, body bytes)."""
    status, _, body = request("POST", path, envelope(record), port=port)
    return status, body


def payload(body):
    """The envelope's "Success" and its parsed "Payload"."""
    env = json.loads(body)
    return env["Success"], json.loads(env["Payload"])


CAMSIM = os.path.join(BUILD_DIR, "tools", "camsim", "camsim")


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None."""
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            if i + 9 > len(data):
                return None
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


def split_jpegs(data):
    """Splits concatenated JPEG images at their start-of-image markers."""
    starts = [i for i in range(len(data) - 1) if data[i] == 0xFF and data[i + 1] == 0xD8]
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]


class MjpegView:
    """Reads the parts of a multipart MJPEG live view as they arrive."""

    def __init__(self, ip, port, eye=None, http_port=8569, timeout=10):
        self.conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=timeout)
        query = "/Pw3jKs6XbM?ip=%s&port=%d" % (ip, port) + ("&eye=" + eye if eye else "")
        self.conn.request("GET", query)
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.content_type = self.resp.getheader("Content-Type")
        self._buf = b""

    def next_part(self):
        """The next image, or None when the view has ended."""
        head = b"--frame\r\nContent-Type: image/jpeg\r\n\r\n"
        while True:
            start = self._buf.find(head)
            if start >= 0:
                end = self._buf.find(b"\r\n--frame\r\n", start + len(head))
                if end >= 0:
                    image = self._buf[start + len(head):end]
                    self._buf = self._buf[end + 2:]
                    return image
            chunk = self.resp.read1(65536)
            if not chunk:
                return None
            self._buf += chunk

    def close(self):
        self.conn.close()


def camera(ip, port):
    return {"CameraIP": ip, "CameraPort": port}


def wait_ready(ip, port, expected_type, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        _, body = post("/Hn4cYz8LdQ", camera(ip, port))
        answer = json.loads(body)
        if answer.get("ready") and answer.get("type") == expected_type:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError("camera never became ready as %s: %s" % (expected_type, answer))
        time.sleep(0.05)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def zyra_blocks(data):
    """Reads a stereo recording that must be whole: returns (width, height,
    fps, blocks) with blocks as read_zyra gives them; raises where a block is
    cut short."""
    header, blocks, tail = read_zyra(data)
    if tail:
        raise AssertionError("%d bytes of a block cut short after block %d" % (len(tail), len(blocks)))
    return header["width"], header["height"], header["fps"], blocks


def ffmpeg_sender(port, codec="mjpeg", size="320x240", rate=30, seconds=30, extra=()):
    """A real camera-like RTP sender on loopback."""
    src = "testsrc=size=%s:rate=%d" % (size, rate)
    if codec == "mjpeg":
        # RFC 2435 carries only the standard Huffman tables.
        enc = ["-c:v", "mjpeg", "-huffman", "default", "-q:v", "5", "-pix_fmt", "yuvj420p"]
        pt = []
    else:
        enc = ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-g", "30",
               "-x264-params", "slice-max-size=1200", "-rtpflags", "h264_mode0"]
        pt = ["-payload_type", "96"]
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", src, "-t", str(seconds),
           *enc, *extra, "-f", "rtp", *pt, "rtp://127.0.0.1:%d" % port]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ffprobe_stream(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames,codec_name,r_frame_rate", "-of", "json", path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["streams"][0]


def decode_errors(path):
    """What ffmpeg says while decoding the whole file (empty when clean)."""
    out = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True)
    return out.stderr.strip()


def read_zyra(data):
    """Walks a stereo recording: returns (header fields, blocks, tail), where
    blocks is a list of (timestamp, left, right) and tail the bytes after the
    last whole block (a block cut short); raises on a malformed header or a
    block whose bus ids are wrong."""
    if len(data) < 27 or data[:6] != b"Praxen":
        raise AssertionError("not a stereo recording header: %r" % data[:27])
    width, height, pixfmt = struct.unpack_from("<III", data, 10)
    header = {"cameras": data[9], "width": width, "height": height, "pixfmt": pixfmt, "fps": data[22],
              "ext": struct.unpack_from("<I", data, 23)[0]}
    pos, blocks = 27, []
    while pos < len(data):
        at = pos + 4
        images = []
        for bus in (b"0\x00", b"1\x00"):
            if len(data) < at + 6:
                break
            if data[at:at + 2] != bus:
                raise AssertionError("bus id %r at offset %d" % (data[at:at + 2], at))
            (length,) = struct.unpack_from("<I", data, at + 2)
            if len(data) < at + 6 + length:
                break
            images.append(data[at + 6:at + 6 + length])
            at += 6 + length
        if len(images) < 2:
            break
        blocks.append((struct.unpack_from("<I", data, pos)[0], images[0], images[1]))
        pos = at
    return header, blocks, data[pos:]


def proc_usage(pid):
    """Open descriptors, threads and resident memory (kB) of a process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"fds": fds, "threads": threads, "rss_kb": rss}
