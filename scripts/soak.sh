#!/usr/bin/env bash
# Soak run of the back end (tests/e2e/soak.py) in a private network namespace
# whose only interface is loopback: scripts/soak.sh [seconds] [soak.py options]
# Default 600 seconds; needs a built tree in build/ (scripts/build.sh build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
extra=""
if [ $# -gt 0 ]; then printf -v extra ' %q' "$@"; fi
run="ip link set lo up
BUILD_DIR=$top/build SOURCE_DIR=$top /usr/bin/python3 $top/tests/e2e/soak.py --duration $seconds$extra"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net bash -euo pipefail -c "$run"
else
  exec unshare --map-root-user --net bash -euo pipefail -c "$run"
fi
