#!/usr/bin/env bash
# How fast tolvanectl is against tolvane-board on this machine. Prints a table;
# a target missed shows as MISS but does not fail the script.
#
#   bench/ctl_bench.sh [--runs N] [--build DIR] [--no-build] [--quick]
#
#   --runs N     runs of each single command; the median is shown (default 31)
#   --build DIR  Release build directory (default build-bench-ctl); only the
#                targets tolvanectl and tolvane-board are built there
#   --no-build   use DIR as it is
#   --quick      5 runs, and the full scan over 2 rates instead of 6
#
# Figures:
#   /bin/true              the cost of starting any process here, for scale: on a
#                          busy machine it is most of the figures below
#   state over TCP         one `tolvanectl --tcp ... state`, from just before the
#                          process starts to its exit (bash's EPOCHREALTIME)
#   state over pty 9600    the same over the board's pseudo-terminal at 9600 baud
#   request writes         write() calls of one `state` over the pseudo-terminal
#                          that carry request bytes to the device (strace): one
#   C one-shot client      the least a client does (bench/oneshot/oneshot.c: connect,
#                          send the state request, read the reply, print, exit),
#                          start to exit over TCP, and tolvanectl's figure over it
#   empty C / C++ program  `int main` in C and in C++ (linked with libstdc++), start
#                          to exit: what loading the C++ runtime costs alone
#   scan 254 IDs, 1 rate   `scan --ids 1-254 --bauds 9600` with the board at ID 254
#                          answering 5 ms late (delay:5): every ID is tried
#   scan with a slow board the same scan (--all) with a second board at ID 5 answering
#                          150 ms late, and its time against the scan before: one
#                          slow board must not stretch the scan past 1.5 times
#   full scan 254 x 6      `scan` over every rate, the board at ID 254 and 4800
#                          baud, the last rate and ID tried, answering 5 ms late
#   cutter, 1 MiB noise    the protocol core's frame cutter over 1 MiB of false
#                          starts (68 FF ...) then a valid reply, in 4 KiB chunks;
#                          median of 31 runs in one process (tolvane_cutter_bench);
#                          the CPU time beside it shows what a busy machine added
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=31
build="$root/build-bench-ctl"
do_build=1
quick=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --quick) quick=1; runs=5; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [[ $do_build == 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2 --target tolvanectl tolvane-board tolvane_cutter_bench >/dev/null
fi
# The programs for scale: the one-shot client and the two empty programs.
scale="$build/bench-scale"
mkdir -p "$scale"
cc -O2 -o "$scale/oneshot" "$root/bench/oneshot/oneshot.c"
echo 'int main(void) { return 0; }' | cc -O2 -x c -o "$scale/empty-c" -
# A C++ program that uses the library (so the linker keeps libstdc++), as tolvanectl does.
echo '#include <string>
int main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()) - 1; }' |
  c++ -O2 -x c++ -o "$scale/empty-cxx" -
cutter_bench="$build/bench/cutter/tolvane_cutter_bench"
source "$root/bench/board_process.sh" # sets ctl, board_program and work

# Milliseconds of one run of tolvanectl (or of PROGRAM=...) with the given arguments.
time_once() {
  local start end
  start=$EPOCHREALTIME
  "${PROGRAM:-$ctl}" "$@" >/dev/null
  end=$EPOCHREALTIME
  echo "$start $end" | awk '{printf "%.2f\n", ($2 - $1) * 1000}'
}

median_of_runs() {
  local i
  for ((i = 0; i < runs; i++)); do time_once "$@"; done | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

verdict() { # value limit
  awk -v v="$1" -v l="$2" 'BEGIN {print (v <= l) ? "PASS" : "MISS"}'
}

printf '| Measure | tolvanectl | Target | |\n|---|---:|---|---|\n'
if [[ -x "$cutter_bench" ]]; then
  read -r cutter_ms cutter_cpu_ms < <("$cutter_bench" 31)
  printf '| cutter over 1 MiB of 68 FF, then a reply, median of 31 (ms; CPU) | %s (CPU %s) | ≤ 5 ms | %s |\n' \
    "$cutter_ms" "$cutter_cpu_ms" "$(verdict "$cutter_ms" 5)"
fi
true_ms="$(PROGRAM=/bin/true median_of_runs)"
printf '| /bin/true, start to exit, median of %d (ms), for scale | %s |  |  |\n' "$runs" "$true_ms"

start_board --quiet --tcp 127.0.0.1:0
time_once --tcp "127.0.0.1:$tcp_port" state >/dev/null # warm the page cache
tcp_ms="$(median_of_runs --tcp "127.0.0.1:$tcp_port" state)"
printf '| state over TCP, start to exit, median of %d (ms) | %s | ≤ 10 ms | %s |\n' "$runs" "$tcp_ms" "$(verdict "$tcp_ms" 10)"

oneshot_ms="$(PROGRAM="$scale/oneshot" median_of_runs "$tcp_port")"
ratio="$(awk -v a="$tcp_ms" -v b="$oneshot_ms" 'BEGIN {printf "%.2f", a / b}')"
printf '| C one-shot client, state over TCP, start to exit, median of %d (ms) | %s | |  |\n' "$runs" "$oneshot_ms"
printf '| state over TCP against the C one-shot client (×) | %s | ≤ 1.5 × | %s |\n' "$ratio" "$(verdict "$ratio" 1.5)"
empty_c_ms="$(PROGRAM="$scale/empty-c" median_of_runs)"
empty_cxx_ms="$(PROGRAM="$scale/empty-cxx" median_of_runs)"
printf '| empty C program / empty C++ program, start to exit, median of %d (ms) | %s / %s | |  |\n' \
  "$runs" "$empty_c_ms" "$empty_cxx_ms"

start_board --quiet --pty
pty_ms="$(median_of_runs --serial "$pty" --baud 9600 state)"
printf '| state over pseudo-terminal at 9600, median of %d (ms) | %s | ≤ 40 ms | %s |\n' "$runs" "$pty_ms" "$(verdict "$pty_ms" 40)"
# The write() calls that reach the device: strace names the descriptor the device was
# opened on, and every write to it after that.
if command -v strace >/dev/null; then
  strace -f -qq -e trace=openat,write,writev -o "$work/strace" "$ctl" --serial "$pty" --baud 9600 state >/dev/null
  writes="$(awk -v dev="\"$pty\"" '
    $0 ~ /openat\(/ && index($0, dev) { split($0, r, "= "); fd = r[length(r)] + 0; open = 1; next }
    open && /writev?\(/ { s = $0; sub(/.*writev?\(/, "", s); split(s, a, ","); if (a[1] + 0 == fd) n++ }
    END { print n + 0 }' "$work/strace")"
  printf '| write() calls carrying the state request to the pseudo-terminal | %s | 1 | %s |\n' "$writes" \
    "$( [[ $writes == 1 ]] && echo PASS || echo MISS)"
fi

start_board --quiet --pty --id 254 --fault delay:5
scan_ms="$(time_once --serial "$pty" scan --ids 1-254 --bauds 9600)"
scan_s="$(awk -v m="$scan_ms" 'BEGIN {printf "%.1f", m / 1000}')"
printf '| scan of 254 IDs at 9600, board answering in 5 ms (s) | %s | ≤ 15 s | %s |\n' "$scan_s" "$(verdict "$scan_s" 15)"

# The same line with a second board at ID 5 answering 150 ms late: it is found by its
# late reply and asked again once; every other try keeps its short wait.
start_board --quiet --pty --boards 5,254 --fault delay:5 --board-fault 5=delay:150
slow_ms="$(time_once --serial "$pty" scan --all --ids 1-254 --bauds 9600)"
slow_found="$("$ctl" --serial "$pty" scan --all --ids 1-5 --bauds 9600 | wc -l)"
slow_s="$(awk -v m="$slow_ms" 'BEGIN {printf "%.1f", m / 1000}')"
slow_ratio="$(awk -v a="$slow_ms" -v b="$scan_ms" 'BEGIN {printf "%.2f", a / b}')"
printf '| the same scan with a board 150 ms late at ID 5 as well (s) | %s | |  |\n' "$slow_s"
printf '| that scan against the one without the slow board (×) | %s | ≤ 1.5 × | %s |\n' "$slow_ratio" \
  "$( [[ $slow_found == 1 ]] && verdict "$slow_ratio" 1.5 || echo "MISS (slow board not found)")"

if [[ $quick == 1 ]]; then
  start_board --quiet --pty --id 254 --baud 19200 --fault delay:5
  full_ms="$(time_once --serial "$pty" scan --bauds 9600,19200)"
  label="scan of 254 IDs x 2 rates (quick)"
  limit=30
else
  start_board --quiet --pty --id 254 --baud 4800 --fault delay:5
  full_ms="$(time_once --serial "$pty" scan)"
  label="full scan, 254 IDs x 6 rates, board last (s)"
  limit=90
fi
full_s="$(awk -v m="$full_ms" 'BEGIN {printf "%.1f", m / 1000}')"
printf '| %s | %s | ≤ %s s | %s |\n' "$label" "$full_s" "$limit" "$(verdict "$full_s" "$limit")"
