"""Helpers of the converter's end-to-end tests: run aviconv, and read its
output with ffprobe, ffmpeg and a walk over the top-level RIFF chunks."""

import json
import os
import struct
import subprocess

import harness


def run_aviconv(*args, cwd=None):
    """Runs aviconv; returns (exit status, stdout text, stderr text)."""
    proc = subprocess.run([os.path.abspath(harness.AVICONV), *args], cwd=cwd, capture_output=True, timeout=600)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def riff_segments(path):
    """The top-level RIFF chunks as (offset, size field, form), checking that
    they follow each other up to the end of the file."""
    segments = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        pos = 0
        while pos < size:
            f.seek(pos)
            code, length, form = struct.unpack("<4sI4s", f.read(12))
            if code != b"RIFF":
                raise AssertionError("no RIFF chunk at %d: %r" % (pos, code))
            segments.append((pos, length, form.decode("ascii")))
            pos += 8 + length + (length & 1)
        if pos != size:
            raise AssertionError("RIFF chunks end at %d, file at %d" % (pos, size))
    return segments


def probe_stream(path):
    """ffprobe's view of the video stream, counting packets from the index."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_packets,nb_frames:format=format_name",
         "-of", "json", path],
        capture_output=True, check=True, timeout=600).stdout
    info = json.loads(out)
    stream = info["streams"][0]
    stream["format_name"] = info["format"]["format_name"]
    return stream


def decode_checksums(path, fmt=None):
    """Decodes every frame with ffmpeg; returns (list of per-frame checksums,
    ffmpeg's stderr). An empty stderr means no decoding error."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", path, "-map", "0:v", "-f", "framecrc", "-"]
    proc = subprocess.run(cmd, capture_output=True, timeout=1200)
    if proc.returncode != 0:
        raise AssertionError("ffmpeg failed: " + proc.stderr.decode())
    lines = [l for l in proc.stdout.decode().splitlines() if l and not l.startswith("#")]
    # "stream, dts, pts, duration, size, checksum": keep size and checksum.
    return [tuple(part.strip() for part in l.split(",")[4:6]) for l in lines], proc.stderr.decode()
