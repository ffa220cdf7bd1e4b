#!/usr/bin/env bash
# Converts one large MJPEG file with aviconv, with ffmpeg's stream copy into
# AVI, and copies the same bytes with cp (the physical limit), in one run, and
# prints the time ratios and aviconv's peak memory (for a small and the large
# input, to show that it does not grow with the input).
#
#   bench/aviconv_bench.sh [input MiB, default 1200] [rounds, default 3]
#
# BUILD_DIR selects the build tree (default build/); TMPDIR the scratch disk,
# which needs about 4 times the input size.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
aviconv=${BUILD_DIR:-$top/build}/aviconv/aviconv
size_mib=${1:-1200}
rounds=${2:-3}
[ -x "$aviconv" ] || { echo "no aviconv at $aviconv; build it first" >&2; exit 1; }
for tool in ffmpeg /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/aviconv_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Repeating one camera-sized image is enough: aviconv never decodes past the
# first header, and ffmpeg's stream copy does not decode either.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720,noise=alls=30:allf=t" -frames:v 1 -q:v 3 "$work/frame.jpg"
make_input() {  # make_input <file> <MiB>
  python3 - "$work/frame.jpg" "$1" "$2" <<'EOF'
import sys
jpeg = open(sys.argv[1], "rb").read()
count = int(sys.argv[3]) * (1 << 20) // len(jpeg) + 1
with open(sys.argv[2], "wb") as f:
    block = jpeg * 64
    for _ in range(count // 64):
        f.write(block)
    f.write(jpeg * (count % 64))
print(count)
EOF
}
frames=$(make_input "$work/large.mjpeg" "$size_mib")
small_mib=$((size_mib / 16 > 0 ? size_mib / 16 : 1))
make_input "$work/small.mjpeg" "$small_mib" >/dev/null
frame_bytes=$(stat -c %s "$work/frame.jpg")
input_bytes=$(stat -c %s "$work/large.mjpeg")

# run <name> <output> <command...>: one timed run; appends "seconds rss_kib" to $work/<name>.
run() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  sync  # write back the previous run's output before timing this one
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  end=$EPOCHREALTIME
  echo "$(python3 -c "print($end - $start)") $(tail -n1 "$work/rss")" >>"$work/$name"
  rm -f "$out"
}

# Warm the page cache with the input so every contender reads from memory.
cat "$work/large.mjpeg" >/dev/null
for ((i = 0; i < rounds; i++)); do
  run cp "$work/copy.bin" cp "$work/large.mjpeg" "$work/copy.bin"
  run aviconv "$work/out.avi" "$aviconv" "$work/large.mjpeg" "$work/out.avi"
  run ffmpeg "$work/ffmpeg.avi" ffmpeg -nostdin -v error -f mjpeg -i "$work/large.mjpeg" -c:v copy "$work/ffmpeg.avi"
done
run aviconv_small "$work/small.avi" "$aviconv" "$work/small.mjpeg" "$work/small.avi"

python3 - "$work" "$input_bytes" "$frames" "$frame_bytes" "$small_mib" <<'EOF'
import statistics, sys
work, input_bytes, frames, frame_bytes, small_mib = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def load(name):
    rows = [line.split() for line in open(f"{work}/{name}")]
    return statistics.median(float(r[0]) for r in rows), max(int(r[1]) for r in rows)
cp, _ = load("cp")
avi, avi_rss = load("aviconv")
ff, ff_rss = load("ffmpeg")
_, small_rss = load("aviconv_small")
mib = input_bytes / (1 << 20)
print(f"input: {mib:.0f} MiB, {frames} frames of {frame_bytes} bytes; median of the rounds")
print(f"  cp       {cp:7.3f} s  {mib / cp:7.0f} MiB/s")
print(f"  aviconv  {avi:7.3f} s  {mib / avi:7.0f} MiB/s  peak RSS {avi_rss / 1024:.1f} MiB "
      f"({small_rss / 1024:.1f} MiB for a {small_mib} MiB input)")
print(f"  ffmpeg   {ff:7.3f} s  {mib / ff:7.0f} MiB/s  peak RSS {ff_rss / 1024:.1f} MiB")
print(f"aviconv / cp      = {avi / cp:.2f}  (goal <= 1.3)")
print(f"ffmpeg / aviconv  = {ff / avi:.2f}  (goal >= 4)")
EOF
