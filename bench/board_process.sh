# Sourced by the benchmark scripts: one simulated board at a time, started and stopped.
# Needs $build; sets ctl and board_program (the programs built there) and work (a
# temporary folder, removed at the exit with the board stopped).

ctl="$build/ctl/tolvanectl"
board_program="$build/board/tolvane-board"
[[ -x "$ctl" && -x "$board_program" ]] || { echo "no tolvanectl/tolvane-board in $build" >&2; exit 1; }

work="$(mktemp -d)"
trap 'stop_board; rm -rf "$work"' EXIT

board_pid=""
stop_board() {
  if [[ -n "$board_pid" ]]; then
    kill "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
    board_pid=""
  fi
}

# start_board BOARD_OPTIONS...: starts the board with them (its standard input held open
# on a FIFO); sets tcp_port and pty once it says it is ready.
start_board() {
  stop_board
  mkfifo "$work/in.$$" 2>/dev/null || true
  "$board_program" "$@" >"$work/board.out" 2>/dev/null <"$work/in.$$" &
  board_pid=$!
  exec 9>"$work/in.$$" # holds the board's standard input open
  for _ in $(seq 100); do
    grep -qx ready "$work/board.out" && break
    sleep 0.05
  done
  tcp_port="$(sed -n 's/^tcp .*:\([0-9]*\)$/\1/p' "$work/board.out")"
  pty="$(sed -n 's|^pty \(/dev/.*\)$|\1|p' "$work/board.out")"
}
