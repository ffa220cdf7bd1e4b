"""The demo page (demo/index.html) in headless Chromium, driven through
demo_page.js as a user would: press its buttons, read what it shows."""

import json
import os
import time
import urllib.parse

import harness
import rtc_harness

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.abspath(os.path.join(harness.SOURCE_DIR, "demo", "index.html"))


def page_url(port, ip="127.0.0.1", base=None, connect=True, fps=None):
    """The page opened from disk (base None: a file:// URL, whose origin is
    "null") or from a static server at base, with its form filled in."""
    query = {"ip": ip, "port": str(port)}
    if connect:
        query["connect"] = "1"
    if fps is not None:
        query["fps"] = str(fps)
    return (base or "file://" + PAGE) + "?" + urllib.parse.urlencode(query)


class DemoPage(rtc_harness.Process):
    def __init__(self, url):
        super().__init__(["node", os.path.join(HERE, "demo_page.js"), url])
        try:
            self.stdout.wait_line("loaded\n", timeout=60)
        except AssertionError as e:
            raise AssertionError("demo page did not load: %s\nstderr:\n%s" % (e, self.stderr.text())) from None

    def _ask(self, command, prefix, timeout=20.0):
        before = self.count_prefix(prefix) + self.count_prefix("error ")
        self.send(command)
        self.stdout.wait_for(lambda lines: sum(l.startswith((prefix, "error ")) for l in lines) > before, timeout)
        line = [l for l in self.stdout.lines if l.startswith((prefix, "error "))][before]
        if line.startswith("error "):
            raise AssertionError("demo page: " + line + self.stdout.text())
        return line[len(prefix):].rstrip("\n")

    def sample(self):
        return json.loads(self._ask("sample", "sample "))

    def click(self, element):
        self._ask("click " + element, "clicked ")

    def wait_until(self, predicate, what, timeout=20.0, period=0.25):
        """Samples the page until predicate(sample) holds; returns that sample."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.sample()
            if predicate(shown):
                return shown
            if time.monotonic() > deadline:
                raise AssertionError("demo page never showed %s; last: %s\n%s" % (what, shown, self.stdout.text()))
            time.sleep(period)

    def errors(self):
        """Page errors and console lines the page logged as failures."""
        return [l for l in self.stdout.lines if l.startswith("error ")]


def views_ready(sizes):
    """A predicate: every named view shows a decoded picture of its size
    (sizes maps view ids to (width, height)); a video must have frames."""

    def check(shown):
        for view, (width, height) in sizes.items():
            got = shown["views"].get(view)
            if not got or (got["width"], got["height"]) != (width, height):
                return False
            if "frames" in got and got["frames"] < 1:
                return False
        return shown["texts"]["state"] == "ready"

    return check
