#!/usr/bin/env bash
# Benchmark of tolvane-mqtt: 16 simulated boards on 4 links (three
# pseudo-terminals at 9600 baud, one TCP converter) and a broker of its own on
# loopback. Builds the driver, the bridge and the board program (Release) in
# BUILD_DIR (default build-bench-mqtt) and prints a Markdown table of figures.
#
#   bench/mqtt_bench.sh [BUILD_DIR] [ROUNDS]
#
# Figures beside targets only; a miss never fails the script, a measurement that
# cannot be made does.
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  echo "Figures: set -> retained relay state (TCP and pseudo-terminals), input change ->"
  echo "published, 1000 commands over 16 boards (all answered, every relay as commanded),"
  echo "bridge CPU at rest, and a live board's set -> state alone on a TCP line and beside"
  echo "4 silent IDs (right after the start and once their retries have grown; about 2"
  echo "minutes more)."
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench-mqtt}"
rounds="${2:-200}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --parallel 2 --target tolvane_mqtt_bench tolvane-mqtt tolvane-board >/dev/null
echo "tolvane-mqtt benchmark, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
export TOLVANE_BOARD="$build/board/tolvane-board" TOLVANE_MQTT="$build/mqtt/tolvane-mqtt"
status=0
"$build/bench/mqtt/tolvane_mqtt_bench" "$rounds" || status=$?
case $status in
0) ;;
2) echo "(a command was lost or a relay differs: see the table)" ;;
*) echo "FAILED: the benchmark could not be run"; exit 1 ;;
esac
