#!/usr/bin/env bash
# Soak run: thousands of request/reply exchanges over each link (TCP on 127.0.0.1 and a
# pseudo-terminal) between the real window, driven by tests/soak/soak_driver without a
# person, and tolvane-board. Prints the tool's resident memory and heap in use at the start,
# along the way and at the end of each link's run, and after clearing the log (ListBox1 keeps
# two lines per exchange by design, so the memory grows with it and with nothing else).
#
#   scripts/soak.sh [REQUESTS]     exchanges per link (default 2000). Both links run at
#                                  once; the pseudo-terminal takes longest, about 7 minutes,
#                                  as its poll and gather periods make an exchange 200 ms
#
#   scripts/soak.sh mqtt [COMMANDS]
#                                  the MQTT bridge instead: a broker of its own on loopback,
#                                  16 simulated boards and tolvane-mqtt, COMMANDS relay
#                                  commands (default 1000000, about 17 minutes here); prints
#                                  the bridge's resident memory at 10 k, 100 k and the end,
#                                  the commands lost and whether every availability is
#                                  "offline" after SIGTERM. Exits 2 when any was lost or
#                                  not offline.
#
# Environment: TOLVANE_SOAK_BUILD_DIR (default build-soak, a release build made here).
# Exits non-zero when an exchange fails; memory figures are printed, not judged.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_SOAK_BUILD_DIR:-$root/build-soak}"
if [[ "${1:-}" == "mqtt" ]]; then
  commands="${2:-1000000}"
  [[ "$commands" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 mqtt [COMMANDS]" >&2; exit 2; }
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
  cmake --build "$build" --target tolvane_mqtt_soak tolvane-mqtt tolvane-board --parallel >/dev/null
  export TOLVANE_BOARD="$build/board/tolvane-board" TOLVANE_MQTT="$build/mqtt/tolvane-mqtt"
  exec "$build/tests/soak/tolvane_mqtt_soak" "$commands"
fi
requests="${1:-2000}"
[[ "$requests" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [REQUESTS]" >&2; exit 2; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target soak_driver tolvane-board --parallel >/dev/null

work="$(mktemp -d)"
board_pid=""
cleanup() {
  if [[ -n "$board_pid" ]]; then kill "$board_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The board serves both links; its standard input stays open (a FIFO held by this script)
# so that it keeps reading commands until it is stopped.
mkfifo "$work/board-in"
"$build/board/tolvane-board" --tcp 127.0.0.1:0 --pty --quiet <"$work/board-in" \
  >"$work/board-out" 2>"$work/board-err" &
board_pid=$!
exec 3>"$work/board-in"
for _ in $(seq 100); do
  grep -q '^ready' "$work/board-out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$work/board-out" || { cat "$work/board-err"; echo "the board did not start"; exit 1; }
tcp="$(sed -n 's/^tcp //p' "$work/board-out")"
pty="$(sed -n 's/^pty //p' "$work/board-out" | tail -n 1)"

# The two links run side by side, each in its own tool process; each prints its own figures.
export QT_QPA_PLATFORM=offscreen
echo "soak: $requests exchanges over TCP ($tcp) and over the pseudo-terminal ($pty) ..."
"$build/tests/soak/soak_driver" --tcp "$tcp" --requests "$requests" >"$work/tcp.out" 2>&1 &
tcp_driver=$!
"$build/tests/soak/soak_driver" --serial "$pty" --requests "$requests" >"$work/serial.out" 2>&1 &
serial_driver=$!
status=0
wait "$tcp_driver" || status=1
wait "$serial_driver" || status=1
exec 3>&-
for link in tcp serial; do
  echo "== $link"
  grep -v '^QStandardPaths:' "$work/$link.out" || true
done
((status == 0)) || echo "FAILED: some exchanges failed (see above)"
exit "$status"
