#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing need.
# Meant for a fresh Debian 12 machine, run as root; safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libboost1.81-dev nlohmann-json3-dev libicu-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas libsystemd-dev
  libqrencode-dev libc-ares-dev brotli libbrotli-dev zbar-tools librsvg2-bin
  curl xvfb dbus chromium
  clang libclang-rt-14-dev lld
  libgtk-3-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev libxtst-dev fonts-noto-color-emoji xauth x11-utils
)
# The machine's own Node.js (with npm) is used when there is one; Debian's otherwise.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/package.json" ]; then
  cd "$here"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
