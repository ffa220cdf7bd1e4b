#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# end-to-end tests, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. The tests run in a private network namespace
# whose only interface is loopback, so no test traffic can leave the machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
scripts/build.sh build
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF

jobs=$(nproc)
run_tests='
  ip link set lo up
  ctest --test-dir build --output-on-failure -j '"$jobs"' --timeout 900 -LE soak
  LSAN_OPTIONS=suppressions='"$top"'/tests/lsan.supp ctest --test-dir build-asan --output-on-failure -j '"$jobs"' -L unit --timeout 900
'
if [ "$(id -u)" -eq 0 ]; then
  unshare --net bash -euo pipefail -c "$run_tests"
else
  unshare --map-root-user --net bash -euo pipefail -c "$run_tests"
fi
