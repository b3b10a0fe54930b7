#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: safe to run again; apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev                       # libFuzzer for the frame decoder fuzz target
  libboost1.81-dev libboost-url1.81-dev             # asio, beast (the default boost is 1.74: name 1.81)
  libsodium-dev libssl-dev                         # asio TLS streams (relay, publication)
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libimgui-dev libglfw3-dev libgl1-mesa-dev libgl1-mesa-dri
  fonts-dejavu-core fonts-symbola                   # the window's fonts: text, U+2026/U+2014, U+1F5D1
  googletest libgtest-dev libgmock-dev
  b3sum
  xvfb xdotool xclip x11-apps imagemagick
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)   # keep a node that is already installed
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node test tools (a real iroh peer, the WHATWG URL reference, a DNS parser), pinned by the lock file.
if [ ! -d tests/node/node_modules ] || [ tests/node/package-lock.json -nt tests/node/node_modules ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
  touch tests/node/node_modules
fi
