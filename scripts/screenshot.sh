#!/usr/bin/env bash
# Saves a PNG of the main window as it looks on a bare X server.
#
#   scripts/screenshot.sh OUTPUT.png [BUILD_DIR] [WIDTHxHEIGHT]
#
# Without BUILD_DIR a Debug build is made in build-screenshot. WIDTHxHEIGHT
# resizes the window before the picture is taken (to show the lower strip).
# Runs on its own Xvfb display with no window manager, with its own session bus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
output="${1:?usage: screenshot.sh OUTPUT.png [BUILD_DIR] [WIDTHxHEIGHT]}"
build="${2:-}"
size="${3:-}"

if [[ -z "$build" ]]; then
  build="$root/build-screenshot"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --parallel 2 --target tolvane >/dev/null
fi
tool="$build/app/tolvane"
[[ -x "$tool" ]] || { echo "no $tool" >&2; exit 1; }

work="$(mktemp -d)"
xvfb_pid=""
bus_pid=""
tool_pid=""
cleanup() {
  [[ -n "$tool_pid" ]] && kill "$tool_pid" 2>/dev/null || true
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
start_xvfb "$work" >&2 || exit 1
start_session_bus "$work" >&2 || exit 1
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"

# The layout as designed, whatever the user last chose.
QT_QPA_PLATFORM=xcb "$tool" --no-settings >"$work/tool.log" 2>&1 &
tool_pid=$!

window=""
for _ in $(seq 100); do
  window="$(xdotool search --onlyvisible --name '^TOLVANE V2\.2$' 2>/dev/null | head -n1 || true)"
  [[ -n "$window" ]] && break
  sleep 0.1
done
[[ -n "$window" ]] || { echo "the window did not appear" >&2; cat "$work/tool.log" >&2; exit 1; }

if [[ -n "$size" ]]; then
  xdotool windowsize "$window" "${size%x*}" "${size#*x}"
fi
sleep 1 # let the window paint (and repaint after a resize)

# Crop the root window to the tool's window (no frame without a window manager).
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$output"
echo "$output: ${WIDTH}x${HEIGHT} at ${X},${Y} on $DISPLAY"
