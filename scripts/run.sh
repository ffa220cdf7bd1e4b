#!/usr/bin/env bash
# Installs what is missing, builds, and starts the back end in the foreground.
# Arguments are passed to the back end (an optional recording directory).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" build
exec "$top/build/backend/backend" "$@"
