"""Shared helpers of the end-to-end tests: start the real programs, speak the
back end's request envelope, read its answers."""

import base64
import http.client
import json
import os
import socket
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

    def __init__(self, args=(), env=None, wait=True):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([BACKEND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.stdout = Output(self.proc.stdout)
        self.stderr = Output(self.proc.stderr)
        if wait:
            wait_for_ports(PORTS, proc=self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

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
