# Sourced by the scripts that need an X display (and a session bus) of their own.
#
# start_xvfb WORKDIR: starts Xvfb on a free display (it picks the number itself and
# reports it), sets xvfb_pid and DISPLAY, and returns 0; returns 1 with Xvfb's own
# words on standard output when it cannot start. The caller stops it with xvfb_pid.
start_xvfb() {
  local work="$1"
  command -v Xvfb >/dev/null || { echo "Xvfb is not installed (package xvfb)"; return 1; }
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 300); do
    [[ -s "$work/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$work/display" ]]; then
    echo "Xvfb could not start:"
    cat "$work/xvfb.log"
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
}

# start_session_bus WORKDIR: starts a D-Bus session bus of its own (its socket in
# WORKDIR), sets bus_pid and DBUS_SESSION_BUS_ADDRESS, and returns 0; returns 1 with
# the daemon's own words on standard output when it cannot start. The caller stops it
# with bus_pid. A program started on the display then neither finds the caller's bus
# nor goes without one (Qt's bus thread leaks when no bus answers).
start_session_bus() {
  local work="$1"
  command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed (package dbus)"; return 1; }
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/session-bus" \
    --print-address=3 3>"$work/bus-address" 2>"$work/bus.log" &
  bus_pid=$!
  for _ in $(seq 100); do
    [[ -s "$work/bus-address" ]] && break
    kill -0 "$bus_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$work/bus-address" ]]; then
    echo "the D-Bus session bus could not start:"
    cat "$work/bus.log"
    return 1
  fi
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus-address")"
  export DBUS_SESSION_BUS_ADDRESS
}
