#!/usr/bin/env bash
# Benchmark of the bridge's scan: a whole line (IDs 1-254 at 9600 baud) with and
# without a board that answers 150 ms late, on simulated boards and a broker of its
# own on loopback. Builds the driver, the bridge and the board program (Release)
# in BUILD_DIR (default build-bench-mqtt) and prints a Markdown table.
#
#   bench/scan_bench.sh [BUILD_DIR] [ROUNDS]
#
# Figures beside the target only (at most 1.5 times as long with the slow board);
# a miss never fails the script, a measurement that cannot be made does.
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench-mqtt}"
rounds="${2:-3}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --parallel 2 --target tolvane_scan_bench tolvane-mqtt tolvane-board >/dev/null
echo "tolvane-mqtt scan benchmark, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
export TOLVANE_BOARD="$build/board/tolvane-board" TOLVANE_MQTT="$build/mqtt/tolvane-mqtt"
"$build/bench/mqtt/tolvane_scan_bench" "$rounds" || { echo "FAILED: the benchmark could not be run"; exit 1; }
