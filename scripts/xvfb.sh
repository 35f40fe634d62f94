# Sourced by the scripts that need an X display of their own.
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
