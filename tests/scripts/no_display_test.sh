#!/usr/bin/env bash
# The tool started where there is no display: one line on standard error saying
# what is missing and how to run it, and a failure status (not Qt's abort).
#
#   no_display_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: no_display_test.sh BUILD_DIR}" && pwd)"
tool="$build/app/tolvane"
[[ -x "$tool" ]] || { echo "not built: $tool"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME PATTERN ENV...: the tool, run with only ENV, fails with one line matching PATTERN.
expect() {
  local name="$1" pattern="$2"
  shift 2
  local status=0
  env -i PATH=/usr/bin:/bin HOME="$work" "$@" timeout 20 "$tool" </dev/null \
    >"$work/out" 2>"$work/err" || status=$?
  local lines
  lines="$(wc -l <"$work/err")"
  if ((status == 0 || status >= 124)) || [[ -s "$work/out" ]] || ((lines != 1)) ||
    ! grep -Eq -- "$pattern" "$work/err"; then
    echo "FAILED: $name: status $status, standard output $(wc -c <"$work/out") bytes, standard error:"
    cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok: $name: $(cat "$work/err")"
  fi
}

how="run it in a desktop session, or without one as: xvfb-run $tool\$"
expect "no display at all" "^$tool: .*\(neither DISPLAY nor WAYLAND_DISPLAY is set\); $how"
expect "X asked for, no DISPLAY" "\(DISPLAY is not set\); $how" QT_QPA_PLATFORM=xcb
expect "Wayland asked for, no WAYLAND_DISPLAY" "\(WAYLAND_DISPLAY is not set\); $how" \
  QT_QPA_PLATFORM=wayland DISPLAY=:0
# A display that is named but has no server behind it is found out by Qt itself.
number=4711
while [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]]; do number=$((number + 1)); done
expect "DISPLAY without a server" "the display could not be opened, DISPLAY=:$number\\); $how" \
  QT_QPA_PLATFORM=xcb DISPLAY=":$number"

# A wrong command line is a usage error (status 2) without a display too, and
# --version answers without one.
usage() {
  local name="$1" want="$2" pattern="$3"
  shift 3
  local status=0
  env -i PATH=/usr/bin:/bin HOME="$work" timeout 20 "$tool" "$@" </dev/null \
    >"$work/out" 2>"$work/err" || status=$?
  local output="$work/err"
  ((want == 0)) && output="$work/out"
  local first
  first="$(head -n 1 "$output")"
  if ((status != want)) || ! [[ "$first" =~ $pattern ]]; then
    echo "FAILED: $name: status $status (want $want), standard output and error:"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  else
    echo "ok: $name: status $status, $first"
  fi
}
usage "--log without a file" 2 '^tolvane: --log needs a file name$' --log
usage "an unknown option" 2 '^tolvane: unknown argument "--frobnicate"$' --frobnicate
usage "Qt's options are Qt's" 2 '^tolvane: --log needs a file name$' -platform xcb -reverse --log
usage "--version" 0 '^tolvane [0-9]+\.[0-9]+\.[0-9]+$' --version
usage "-V" 0 '^tolvane [0-9]+\.[0-9]+\.[0-9]+$' -V
((failures == 0)) || exit 1
echo ok
