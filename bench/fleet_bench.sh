#!/usr/bin/env bash
# A fleet of tolvane-mqtt processes on one broker of its own on loopback, each
# with a simulated board process behind TCP; the broker is killed and started
# again on the same port. Builds the driver, the bridge and the board program
# (Release) in BUILD_DIR (default build-bench-mqtt) and prints the reconnects and
# messages per 100 ms after the broker's return.
#
#   bench/fleet_bench.sh [BUILD_DIR] [BRIDGES] [DOWN_MS] [BOARDS]
#                        (default 100 bridges, broker away 3000 ms, 4 boards each)
#
# It stops by itself (30 s at most after the return). Exit status 2 when a
# bridge did not come back or a topic did not come again, 1 when it could not run.
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  echo "Figures: reconnects per 100 ms after the broker's return, messages per 100 ms,"
  echo "the last bridge's reconnect, and every retained topic back with its value."
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench-mqtt}"
bridges="${2:-100}"
down="${3:-3000}"
boards="${4:-4}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --parallel 2 --target tolvane_fleet_bench tolvane-mqtt tolvane-board >/dev/null
# Two descriptors for each board process, and the broker's connections.
ulimit -n 4096 2>/dev/null || true
export TOLVANE_BOARD="$build/board/tolvane-board" TOLVANE_MQTT="$build/mqtt/tolvane-mqtt"
exec "$build/bench/mqtt/tolvane_fleet_bench" "$bridges" "$down" "$boards"
