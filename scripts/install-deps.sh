#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the project needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libturbojpeg0-dev libjpeg62-turbo-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # fuzzing and sanitizer runtimes
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  # runtime of the WebRTC view
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # test peers and tools
  ffmpeg gstreamer1.0-tools gstreamer1.0-libav python3 python3-aiortc python3-av
  chromium nodejs iproute2 util-linux curl procps time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some Node.js builds ship npm themselves and conflict with Debian's npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core drives the system Chromium; it never downloads a browser.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$top/tests/e2e/node_modules/playwright-core" ] && [ -f "$top/tests/e2e/package.json" ]; then
  (cd "$top/tests/e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
