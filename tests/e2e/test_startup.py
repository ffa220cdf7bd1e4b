"""The real back end's start-up: messages, recording directory, and the end
of the process when a port is taken."""

import os
import re
import socket
import tempfile
import unittest

import harness

FATAL_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


class StartUp(unittest.TestCase):
    def test_start_messages_and_default_recording_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            with harness.Backend(env={"TMPDIR": tmp + "/"}) as b:
                b.stdout.wait_for(lambda lines: len(lines) >= 3)
                self.assertEqual(
                    sorted(b.stdout.lines),
                    sorted([
                        "Server started at http://127.0.0.1:8569\n",
                        "Stream Shard 1 started at http://127.0.0.1:8570\n",
                        "Stream Shard 2 started at http://127.0.0.1:8571\n",
                    ]))
                self.assertTrue(os.path.isdir(os.path.join(tmp, "Lumetra")))
                # All three ports answer the same way.
                for port in harness.PORTS:
                    status, headers, body = harness.request("GET", "/nowhere", port=port)
                    self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_argument_names_the_recording_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "rec", "deeper")
            with harness.Backend(args=[target + "/"]):
                self.assertTrue(os.path.isdir(target))

    def test_taken_shard_port_ends_the_process(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 8570))
        holder.listen()
        try:
            with tempfile.TemporaryDirectory() as tmp:
                b = harness.Backend(args=[tmp], wait=False)
                self.assertEqual(b.proc.wait(timeout=10), 1)
                b.stop()
                lines = b.stderr.lines
                self.assertEqual(len(lines), 1, lines)
                m = FATAL_LINE.match(lines[0].rstrip("\n"))
                self.assertIsNotNone(m, lines[0])
                self.assertTrue(
                    m.group(1).startswith(
                        "FATAL ERROR: Shard 1 failed to bind port 8570. Make sure no other process is using this port: "),
                    m.group(1))
                self.assertIn("in use", m.group(1))
        finally:
            holder.close()

    def test_taken_main_port_ends_the_process(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 8569))
        holder.listen()
        try:
            with tempfile.TemporaryDirectory() as tmp:
                b = harness.Backend(args=[tmp], wait=False)
                self.assertEqual(b.proc.wait(timeout=10), 1)
                b.stop()
                self.assertRegex(b.stderr.text(), r"FATAL ERROR: Main server failed to bind port 8569: .+\n$")
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
