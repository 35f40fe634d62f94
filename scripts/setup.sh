#!/usr/bin/env bash
# Installs the Debian packages that are missing, with apt-get.
#
#   scripts/setup.sh [run|tools|test]
#
#   run   (default) what building and running the programs needs: compiler, CMake, Ninja,
#         the Qt 6 and other libraries the build links, the window's fonts, and `file`
#         (cpack looks through the programs with it when it makes the Debian packages)
#   tools the same for tolvanectl, tolvane-board and tolvane-mqtt alone (a host without a
#         desktop; configure with -DTOLVANE_WINDOW=OFF): no Qt and no fonts
#   test  the run set and what the tests, the fuzz run and the benchmark need: GoogleTest,
#         Xvfb and the X tools, a D-Bus session and the accessibility bus, the package
#         tools (lintian, hardening-check from devscripts), bash-completion (the package
#         test completes tolvanectl's arguments through it), the MQTT broker, clang with
#         its sanitizer and fuzzer runtime and lld (links the many test programs faster), strace,
#         and Chromium with its driver and Selenium (the web page's browser tests)
set -euo pipefail

tools_packages=(
  build-essential cmake ninja-build pkg-config
  libmosquitto-dev libtomlplusplus-dev libssl-dev libsystemd-dev nlohmann-json3-dev
  libmicrohttpd-dev
  file
)

run_packages=(
  "${tools_packages[@]}"
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  fonts-dejavu-core fonts-dejavu-extra fonts-wqy-microhei
)

test_packages=(
  libgtest-dev libgmock-dev googletest
  xvfb xdotool x11-utils imagemagick
  dbus at-spi2-core python3 python3-pyatspi
  dpkg-dev desktop-file-utils lintian devscripts bash-completion
  mosquitto mosquitto-clients
  libxdamage-dev libxi-dev strace time
  clang libclang-rt-14-dev lld
  openssl systemd
  chromium chromium-driver python3-selenium
)

case "${1:-run}" in
  run) packages=("${run_packages[@]}") ;;
  tools) packages=("${tools_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|tools|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} Debian packages (a few minutes on a fresh machine): ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  echo "Packages installed."
fi
