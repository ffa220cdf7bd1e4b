#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each on its corpus.
#
#   scripts/fuzz.sh            a bounded number of runs per target (what CI does)
#   scripts/fuzz.sh SECONDS    every target for SECONDS (a longer campaign)
#
# Seeds come from fuzz/corpus/<target>/ and fuzz/regressions/<target>/ and are
# never written; what a run adds goes to build-fuzz/corpus/<target>/, so a
# later campaign on the same tree starts from it. An input that breaks a
# target is kept as build-fuzz/artifacts/<target>-crash-*; the script then
# fails. Keep such an input in fuzz/regressions/<target>/ once it is fixed:
# the unit tests replay that folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-}
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi

# clang 16 or later: older ones cannot compile libstdc++ 12's std::expected.
cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
CC=$cc CXX=$cxx cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DSANITIZE=address,undefined >/dev/null
cmake --build "$top/build-fuzz" --target fuzzers

if [ -n "$seconds" ]; then
  limit=(-max_total_time="$seconds")
else
  # A fixed number of runs keeps CI's work the same from run to run; the time
  # cap only guards against a target that has become very slow.
  limit=(-runs=20000 -max_total_time=60)
fi

targets=(request_decode query rtp jpeg_depacketizer zyra_reassembly h264_writer jpeg_header split_jpegs)
mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  log="build-fuzz/logs/$t.log"
  start=$(date +%s)
  # Packet sequences need room for several datagrams.
  if "build-fuzz/fuzz/fuzz_$t" "${limit[@]}" "${dict[@]}" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "build-fuzz/corpus/$t" "${seeds[@]}" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "build-fuzz/corpus/$t" -type f | wc -l)
  printf '%-18s %-6s %10s runs %5ss  corpus %s\n' "$t" "$result" "${runs:-?}" "$(($(date +%s) - start))" "$corpus"
done

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "--- $t (build-fuzz/logs/$t.log)"
    grep -E 'broken property|ERROR|SUMMARY|Test unit written' "build-fuzz/logs/$t.log" | head -20
  done
  exit 1
fi
