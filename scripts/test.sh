#!/usr/bin/env bash
# Sets up, builds everything and runs every test headless.
# Exits non-zero when any test fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$root/build-test}"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --parallel
export QT_QPA_PLATFORM=offscreen
export TOLVANE_TEST_OUTPUT="${TOLVANE_TEST_OUTPUT:-$root/test-output}"
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
