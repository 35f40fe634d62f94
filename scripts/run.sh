#!/usr/bin/env bash
# Installs what building and running needs, builds a Release build in build/ and starts
# the tool. Arguments go to the tool.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" run
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]]; then
  echo "Note: no display here (DISPLAY is not set): the build goes on, but the window needs a" \
    "desktop session or xvfb-run (xvfb-run build/app/tolvane)."
fi
echo "Configuring the Release build in build/ ..."
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
echo "Building (about 1.5 min on 2 cores the first time, seconds after that) ..."
cmake --build "$root/build" --parallel
echo "Starting build/app/tolvane"
exec "$root/build/app/tolvane" "$@"
