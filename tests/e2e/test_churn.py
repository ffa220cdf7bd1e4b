"""Connects and stops, with status, health and live-view requests between
them, in a tight loop from several clients at once, for one shared camera
address and for an address per client, while the cameras stream: afterwards
the back end holds no more descriptors, threads or memory than before (the
figures are printed)."""

import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import camera, post

CLIENTS = 4
ROUNDS = 400


def churn(ports_of_client, rounds):
    """Each client thread connects, asks for the status and the health, and
    stops, `rounds` times, on the port it is given; returns the errors."""
    errors = []

    def client(port):
        views = []
        try:
            for i in range(rounds):
                _, body = post("/Tq7mWv2RkP", camera("127.0.0.1", port))
                if body != b'{"status":"analyzing"}\n':
                    errors.append(body)
                post("/Hn4cYz8LdQ", camera("127.0.0.1", port))
                if i % 3 == 0:
                    harness.request("GET", "/Xr6pVd4NjT?ip=127.0.0.1&port=%d" % port)
                if i % 10 == 0:
                    # A live view opened as the connection goes (200 once
                    # the stream is recognised, 404 before), left open
                    # across the stop.
                    views.append(harness.MjpegView("127.0.0.1", port, timeout=10))
                post("/Mc2hQy6WsK", camera("127.0.0.1", port))
        except OSError as e:
            errors.append(repr(e))
        for v in views:
            v.close()

    threads = [threading.Thread(target=client, args=(p,)) for p in ports_of_client]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def settled_usage(pid, baseline=None, timeout=10.0):
    """The process's usage once its descriptors and threads are back to the
    baseline, or without one, once their counts hold still for half a second."""
    deadline = time.monotonic() + timeout
    last = harness.proc_usage(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = harness.proc_usage(pid)
        if baseline is not None:
            if now["fds"] <= baseline["fds"] and now["threads"] <= baseline["threads"]:
                return now
        elif (now["fds"], now["threads"]) == (last["fds"], last["threads"]):
            return now
        last = now
    return last


class Churn(unittest.TestCase):
    def test_connect_stop_loops_leak_nothing(self):
        backend = harness.Backend()
        self.addCleanup(backend.stop)
        shared = harness.free_udp_port()
        own = [harness.free_udp_port() for _ in range(CLIENTS)]
        cameras = [subprocess.Popen([harness.CAMSIM, "--dest", "127.0.0.1:%d" % p, "--kind", "mjpeg", "--size",
                                     "320x240", "--fps", "30", "--duration", "300"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for p in [shared] + own]
        for c in cameras:
            self.addCleanup(lambda c=c: (c.kill(), c.wait()))
        pid = backend.proc.pid

        # A warm-up of both kinds, so that per-thread caches and pools exist
        # before the baseline is taken.
        self.assertEqual(churn([shared] * CLIENTS, 10) + churn(own, 10), [])
        before = settled_usage(pid)
        started = time.monotonic()
        self.assertEqual(churn([shared] * CLIENTS, ROUNDS), [])
        same = time.monotonic() - started
        middle = harness.proc_usage(pid)
        started = time.monotonic()
        self.assertEqual(churn(own, ROUNDS), [])
        different = time.monotonic() - started
        after = settled_usage(pid, baseline=before)
        print("churn: %d connects+stops on one address in %.1f s, %d on %d addresses in %.1f s" %
              (CLIENTS * ROUNDS, same, CLIENTS * ROUNDS, CLIENTS, different), file=sys.stderr)
        print("churn usage: before %s, between the phases %s, after %s" % (before, middle, after), file=sys.stderr)

        # Nothing is left connected: the status of every address is "not ready".
        for port in [shared] + own:
            _, body = post("/Hn4cYz8LdQ", camera("127.0.0.1", port))
            self.assertNotIn(b'"ready":true', body)
        self.assertLessEqual(after["fds"], before["fds"])
        self.assertLessEqual(after["threads"], before["threads"])
        # Memory: the allocator may keep some of what 1200 connections used;
        # a leak of a socket buffer or a thread stack per connection would be
        # far more than this.
        self.assertLess(after["rss_kb"], before["rss_kb"] * 1.10 + 4096)


if __name__ == "__main__":
    unittest.main()
