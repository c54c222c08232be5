#!/usr/bin/env bash
# Installs what building and testing Kivora needs on Debian 12: Debian packages
# with apt-get, pinned npm packages with `npm ci` from committed lock files.
# Quick and quiet when everything is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsodium-dev libssl-dev zlib1g-dev libboost-dev libsecp256k1-dev libsqlite3-dev
  libpng-dev  # board pictures
  coturn pebble  # test peers of the relay server: a TURN client and an ACME test authority
  # the window: drawing, text, embedded Debian fonts, CPU profiles; Xvfb, xdotool and xwd drive it in tests
  libsdl2-dev libcairo2-dev libfreetype-dev libharfbuzz-dev libgoogle-perftools-dev
  fonts-jetbrains-mono fonts-noto-core xvfb xdotool x11-apps
  # WebRTC (Google's native stack), the codecs of the peer tests, and Chromium as their standards peer
  libtgowt-dev libvpx-dev libopus-dev chromium
)
# Node.js runs the outside reference peers of the interop tests.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || {
    $sudo apt-get update -q >/dev/null
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  }
fi

# npm folders with a committed lock file; reinstalled only when the lock changed.
for dir in "$top"/tests/interop "$top"/assets; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.kivora-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "deps: npm ci in ${dir#"$top"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
