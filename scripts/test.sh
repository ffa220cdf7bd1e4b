#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# end-to-end tests, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the unit tests of the concurrent paths under
# ThreadSanitizer, and finally every fuzz target briefly (scripts/fuzz.sh).
# The tests run in a private network namespace whose only interface is
# loopback, so no test traffic can leave the machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
scripts/build.sh build
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF
# Only the test executables of the concurrent paths; ctest's "unit" label then
# selects exactly their tests, as the others are not built in this tree.
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
  -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$top/build-tsan" --target stream_tests http_frame_tests recorder_tests

jobs=$(nproc)
run_tests='
  ip link set lo up
  ctest --test-dir build --output-on-failure -j '"$jobs"' --timeout 900
  LSAN_OPTIONS=suppressions='"$top"'/tests/lsan.supp ctest --test-dir build-asan --output-on-failure -j '"$jobs"' -L unit --timeout 900
  TSAN_OPTIONS="suppressions='"$top"'/tests/tsan.supp second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j '"$jobs"' -L unit --timeout 900
'
if [ "$(id -u)" -eq 0 ]; then
  unshare --net bash -euo pipefail -c "$run_tests"
else
  unshare --map-root-user --net bash -euo pipefail -c "$run_tests"
fi

scripts/fuzz.sh
