#!/usr/bin/env bash
# The program as a person meets it: the real window on an X server, driven only
# by pointer clicks and typing, against tolvane-board over TCP and over a
# pseudo-terminal. The checks are in real_window_driver.py.
#
#   real_window_test.sh BUILD_DIR [SCENARIO...]
#
# SCENARIO is tcp, pty, combo or settings (all of them when none is named); ctest runs
# them in two entries side by side, each with its own X server.
#
# Runs its own Xvfb and its own D-Bus session with the accessibility bus (the
# driver finds the controls and reads the window through it). Skipped (77) only
# when Xvfb cannot start. A failing run keeps a screenshot, the accessibility
# tree and the logs in $TOLVANE_TEST_OUTPUT/real_window_test (real_window_test-tcp for
# the scenario tcp alone, and so on).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${1:-}" == --in-session ]]; then
  # Inside dbus-run-session: the accessibility bus and its registry must be up
  # before the tool starts, or Qt does not offer its controls on it.
  shift
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  launcher=$!
  trap 'kill "$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true' EXIT
  up=""
  for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true"; then
      up=1
      break
    fi
    sleep 0.1
  done
  [[ -n "$up" ]] || { echo "the accessibility bus did not start"; exit 1; }
  /usr/bin/python3 -c "import pyatspi; pyatspi.Registry.getDesktop(0)"
  /usr/bin/python3 "$here/real_window_driver.py" "$@"
  exit
fi

build="$(cd "${1:?usage: real_window_test.sh BUILD_DIR [SCENARIO...]}" && pwd)"
shift
scenarios=("$@")
root="$(cd "$here/../.." && pwd)"
for program in "$build/app/tolvane" "$build/board/tolvane-board"; do
  [[ -x "$program" ]] || { echo "not built: $program"; exit 1; }
done
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed (package xvfb)"; exit 77; }

suffix=""
if ((${#scenarios[@]} > 0)); then
  suffix="$(IFS=-; echo "-${scenarios[*]}")"
fi
failure_dir="${TOLVANE_TEST_OUTPUT:-$root/test-output}/real_window_test$suffix"
rm -rf "$failure_dir"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh"
if ! start_xvfb "$work"; then
  echo "skipped: see above"
  exit 77
fi
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
# The tests run Qt offscreen; the tool here must use the X server.
unset QT_QPA_PLATFORM

started=$SECONDS
status=0
dbus-run-session -- bash "$0" --in-session "$build" "$work" "$failure_dir" "${scenarios[@]}" \
  2>"$work/session.log" ||
  status=$?
if ((status != 0)); then
  mkdir -p "$failure_dir"
  cp "$work/session.log" "$work/xvfb.log" "$failure_dir/" 2>/dev/null || true
  echo "session log (also in $failure_dir/session.log):"
  tail -n 40 "$work/session.log"
  exit 1
fi
echo "ok ($((SECONDS - started)) s)"
