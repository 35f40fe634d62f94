#!/usr/bin/env bash
# The real program on a bare X server: its window appears at (274, 129) with a
# 632 x 278 client area and can be pictured. Skipped without Xvfb and friends.
set -euo pipefail
build="${1:?usage: window_screenshot_test.sh BUILD_DIR}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
for tool in Xvfb xdotool import identify; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

report="$(bash "$root/scripts/screenshot.sh" "$out/window.png" "$build")"
echo "$report"
[[ "$report" == *": 632x278 at 274,129 on "* ]] || { echo "window not where it belongs"; exit 1; }
[[ "$(identify -format '%wx%h' "$out/window.png")" == "632x278" ]] || { echo "bad picture"; exit 1; }
# Not a blank picture: the controls put many colours on it.
colours="$(identify -format '%k' "$out/window.png")"
((colours > 16)) || { echo "only $colours colours: nothing drawn?"; exit 1; }
echo ok
