#!/usr/bin/env bash
# How long `tolvanectl pulse` really holds a relay on, as the board sees it. Prints a
# table; a target missed shows as MISS but does not fail the script.
#
#   bench/pulse_bench.sh [--runs N] [--ms MS] [--build DIR] [--no-build] [--quick]
#
#   --runs N     pulses per link (default 41)
#   --ms MS      the pulse's length (default 500)
#   --build DIR  Release build directory (default build-bench-pulse); only the
#                targets tolvanectl and tolvane-board are built there
#   --no-build   use DIR as it is
#   --quick      9 pulses per link
#
# Each run is one `tolvanectl LINK pulse 0 MS` against tolvane-board, over TCP and
# over its pseudo-terminal at 9600 baud. The board logs (--log, --log-usec) when
# each request has come in whole; the relay is held from the on request's arrival
# to the off request's. The error is that time less MS: its median and 95th
# percentile, and the 95th percentile of its size, which the target bounds.
#
# Target: one wire round trip (a request and its 7-byte reply, 10 bits a byte at
# the line's rate; on TCP over loopback taken as 0) plus 10 ms. A pseudo-terminal
# does not pace bytes at its rate, so over it the figure shows the program's own
# timing; on a real line both frames take their wire time, which the wait that
# counts from the on frame's sending cancels out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=41
ms=500
build="$root/build-bench-pulse"
do_build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --ms) ms="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --quick) runs=9; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [[ $do_build == 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOLVANE_WINDOW=OFF >/dev/null
  cmake --build "$build" -j2 --target tolvanectl tolvane-board >/dev/null
fi
source "$root/bench/board_process.sh" # sets ctl, board_program and work

# The errors (ms, one a line) of the pulses in the board's log: from each on request of
# relay 0 to the off request after it, less the pulse's length.
errors_from_log() {
  awk -v ms="$ms" '
    function seconds(t, p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    / (tcp|pty) < 68 [0-9A-F][0-9A-F] A2 01 01 / { on = seconds($1) }
    / (tcp|pty) < 68 [0-9A-F][0-9A-F] A3 01 01 / && on != "" { printf "%.3f\n", (seconds($1) - on) * 1000 - ms; on = "" }
  ' "$work/board.log"
}

# "p50 p95 p95-of-size max-size count" of the numbers on standard input.
summary() {
  local values sizes
  values="$(sort -g)"
  [[ -n "$values" ]] || { echo "- - - - 0"; return; }
  sizes="$(awk '{print $1 < 0 ? -$1 : $1}' <<<"$values" | sort -g)"
  pick() { awk -v q="$2" '{v[NR] = $1} END {i = int(NR * q + 0.999); if (i < 1) i = 1; printf "%.2f", v[i]}' <<<"$1"; }
  echo "$(pick "$values" 0.5) $(pick "$values" 0.95) $(pick "$sizes" 0.95) $(pick "$sizes" 1) $(wc -l <<<"$values")"
}

verdict() { # value limit
  awk -v v="$1" -v l="$2" 'BEGIN {print (v != "-" && v <= l) ? "PASS" : "MISS"}'
}

# One link: LABEL WIRE_ROUND_TRIP_MS then tolvanectl's link arguments.
measure() {
  local label="$1" wire="$2" i
  shift 2
  for ((i = 0; i < runs; i++)); do
    "$ctl" "$@" pulse 0 "$ms" >/dev/null || echo "run $i: tolvanectl exit $?" >&2
  done
  sleep 0.1 # the board's last log lines
  local p50 p95 size95 size_max count target
  read -r p50 p95 size95 size_max count < <(errors_from_log | summary)
  target="$(awk -v w="$wire" 'BEGIN {printf "%.1f", w + 10}')"
  printf '| %s: error p50 / p95 (ms) | %s / %s | |  |\n' "$label" "$p50" "$p95"
  printf '| %s: size of the error p95 / max (ms), %d pulses | %s / %s | ≤ %s ms (wire %s + 10) | %s |\n' \
    "$label" "$count" "$size95" "$size_max" "$target" "$wire" "$(verdict "$size95" "$target")"
}

printf 'Pulse of %d ms on relay 0, held as the board logs it\n\n' "$ms"
printf '| Measure | tolvanectl | Target | |\n|---|---:|---|---|\n'
start_board --log "$work/board.log" --log-usec --tcp 127.0.0.1:0
measure "TCP (loopback)" 0 --tcp "127.0.0.1:$tcp_port"
start_board --log "$work/board.log" --log-usec --pty
# 7 bytes out, 7 back, 10 bits each.
wire_9600="$(awk 'BEGIN {printf "%.1f", 14 * 10 * 1000 / 9600}')"
measure "pty at 9600" "$wire_9600" --serial "$pty" --baud 9600
