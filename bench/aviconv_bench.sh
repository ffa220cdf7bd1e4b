#!/usr/bin/env bash
# Converts one large MJPEG file with aviconv, with ffmpeg's stream copy into
# AVI, and copies the same bytes with cp (the physical limit), in one run, and
# prints the time ratios and aviconv's peak memory (for a small and the large
# input, to show that it does not grow with the input). On Linux cp copies
# inside the kernel (copy_file_range) and never sees the bytes; dd, which reads
# them into memory and writes them out again as aviconv must, is shown too.
# Wall-clock and CPU (user + system) times are both medians over the rounds;
# on a shared machine the CPU times are the steadier figure.
#
#   bench/aviconv_bench.sh [input MiB, default 1200] [rounds, default 3]
#
# BUILD_DIR selects the build tree (default build/); TMPDIR the scratch disk,
# which needs about 4 times the input size; FRAME the picture size of the
# repeated image (default 1280x720, about 0.5 MB a frame).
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
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=${FRAME:-1280x720},noise=alls=30:allf=t" -frames:v 1 -q:v 3 "$work/frame.jpg"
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

# run <name> <output> <command...>: one timed run; appends "wall cpu rss_kib" to $work/<name>.
run() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  sync  # write back the previous run's output before timing this one
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  end=$EPOCHREALTIME
  local user sys rss
  read -r user sys rss < <(tail -n1 "$work/rss")
  echo "$(python3 -c "print($end - $start, $user + $sys)") $rss" >>"$work/$name"
  rm -f "$out"
}

# Warm the page cache with the input so every contender reads from memory.
cat "$work/large.mjpeg" >/dev/null
for ((i = 0; i < rounds; i++)); do
  run cp "$work/copy.bin" cp "$work/large.mjpeg" "$work/copy.bin"
  run dd "$work/copy.bin" dd if="$work/large.mjpeg" of="$work/copy.bin" bs=10M status=none
  run aviconv "$work/out.avi" "$aviconv" "$work/large.mjpeg" "$work/out.avi"
  run ffmpeg "$work/ffmpeg.avi" ffmpeg -nostdin -v error -f mjpeg -i "$work/large.mjpeg" -c:v copy "$work/ffmpeg.avi"
done
run aviconv_small "$work/small.avi" "$aviconv" "$work/small.mjpeg" "$work/small.avi"

python3 - "$work" "$input_bytes" "$frames" "$frame_bytes" "$small_mib" <<'EOF'
import statistics, sys
work, input_bytes, frames, frame_bytes, small_mib = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def load(name):
    rows = [[float(x) for x in line.split()] for line in open(f"{work}/{name}")]
    return (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
            max(r[2] for r in rows) / 1024)
cp, dd, avi, ff, small = (load(n) for n in ("cp", "dd", "aviconv", "ffmpeg", "aviconv_small"))
mib = input_bytes / (1 << 20)
print(f"input: {mib:.0f} MiB, {frames} frames of {frame_bytes} bytes; medians over the rounds")
print("              wall       cpu   MiB/s (wall)  peak RSS")
for name, (wall, cpu, rss) in (("cp", cp), ("dd", dd), ("aviconv", avi), ("ffmpeg", ff)):
    print(f"  {name:8} {wall:7.3f} s {cpu:7.3f} s  {mib / wall:8.0f}     {rss:6.1f} MiB")
print(f"aviconv peak RSS: {avi[2]:.1f} MiB for {mib:.0f} MiB, {small[2]:.1f} MiB for {small_mib} MiB of input")
print(f"aviconv / cp     = {avi[0] / cp[0]:.2f} wall, {avi[1] / cp[1]:.2f} cpu  (goal <= 1.3)")
print(f"aviconv / dd     = {avi[0] / dd[0]:.2f} wall, {avi[1] / dd[1]:.2f} cpu")
print(f"ffmpeg / aviconv = {ff[0] / avi[0]:.2f} wall, {ff[1] / avi[1]:.2f} cpu  (goal >= 4)")
EOF
