#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libgtest-dev libgmock-dev googletest
  xvfb xdotool x11-utils imagemagick fonts-dejavu-core fonts-dejavu-extra
  dbus at-spi2-core python3 python3-pyatspi
  dpkg-dev file desktop-file-utils
  libxdamage-dev libxi-dev strace time
  clang libclang-rt-14-dev
  mosquitto mosquitto-clients libmosquitto-dev libtomlplusplus-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
