#!/usr/bin/env bash
# The Debian package: built with CPack from the given build, it holds the
# programs (window, board simulator, command line with its man page, MQTT bridge
# with its systemd unit and example configuration), the desktop entry, the icon and
# the udev rule, depends on what the
# programs need, would install here, and the program it unpacks starts from the
# desktop entry's command and shows its window on a bare X server (with a session
# bus of its own).
#
#   package_test.sh BUILD_DIR
#
# Skipped (77) only when Xvfb cannot start, and then after the package checks.
set -euo pipefail
build="$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)"
for program in cpack dpkg-deb readelf desktop-file-validate apt-get xdotool lintian hardening-check; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup.sh test installs it)"; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
bus_pid=""
tool_pid=""
cleanup() {
  if [[ -n "$tool_pid" ]]; then kill "$tool_pid" 2>/dev/null || true; fi
  if [[ -n "$bus_pid" ]]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

# Built into the temporary directory, so the build directory gains no package.
(cd "$build" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack did not build the package"; }
debs=("$work"/cpack/tolvane_*.deb)
[[ ${#debs[@]} == 1 && -f "${debs[0]}" ]] || fail "expected one tolvane_*.deb, found: ${debs[*]}"
deb="${debs[0]}"
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == tolvane ]] || fail "package name $(field Package)"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] ||
  fail "architecture $(field Architecture)"

# The libraries found by shlibdeps and the window's faces (Latin and CJK), which no
# library names.
depends="$(field Depends)"
echo "Depends: $depends"
for needed in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libmosquitto1 \
  fonts-dejavu-core fonts-dejavu-extra fonts-wqy-microhei; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed"
done

contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/tolvane ./usr/bin/tolvane-board ./usr/bin/tolvanectl ./usr/bin/tolvane-mqtt \
  ./usr/share/man/man1/tolvanectl.1.gz ./usr/share/man/man1/tolvane.1.gz \
  ./usr/share/man/man1/tolvane-board.1.gz ./usr/share/tolvane/mqtt.toml.example \
  ./usr/share/doc/tolvane/copyright ./usr/share/doc/tolvane/changelog.gz \
  ./usr/share/bash-completion/completions/tolvanectl \
  ./usr/share/applications/tolvane.desktop \
  ./usr/share/icons/hicolor/scalable/apps/tolvane.svg; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done
grep -Eqx -- '\./(usr/)?lib/udev/rules\.d/[0-9]+-tolvane-serial\.rules' <<<"$contents" ||
  fail "no udev rule under /usr/lib/udev/rules.d or /lib/udev/rules.d"
grep -Eqx -- '\./(usr/)?lib/systemd/system/tolvane-mqtt\.service' <<<"$contents" ||
  fail "no tolvane-mqtt.service under /usr/lib/systemd/system or /lib/systemd/system"
# The bridge's service is installed, not enabled: no link made in the package and
# no maintainer script that enables it.
if grep -q '^\./etc/systemd/' <<<"$contents"; then fail "the package enables a service itself"; fi
dpkg-deb -e "$deb" "$work/control"
if grep -rqs 'systemctl\|deb-systemd-helper' "$work/control"; then
  fail "a maintainer script enables or starts a service"
fi

# Debian's own checks: lintian at its default level (errors and warnings fail the
# test; informational tags are printed only), and the hardening of every program.
lintian_status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
((lintian_status == 0)) || fail "lintian reports errors or warnings (above)"

root="$work/root"
dpkg-deb -x "$deb" "$root"
# Control-flow protection is left out: Debian 12's C library start files carry no CET
# note, so no program linked here can have it (/usr/bin/ls has none either). The hardening
# flags are those of Release builds (the package is made from one); a package made from
# the sanitized Debug build of the test command is not checked for them.
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [[ "$build_type" == Release ]]; then
  for program in "$root"/usr/bin/*; do
    hardening-check --nocfprotection "$program" >"$work/hardening.log" 2>&1 ||
      { cat "$work/hardening.log"; fail "hardening-check: $program"; }
  done
  echo "hardening-check: every program in /usr/bin passes"
else
  echo "hardening-check: not run on a ${build_type:-untyped} build (only Release builds carry the flags)"
fi
# Man pages are compressed and every program has one.
for program in "$root"/usr/bin/*; do
  name="$(basename "$program")"
  [[ -f "$root/usr/share/man/man1/$name.1.gz" ]] || fail "no man page for $name"
done
if find "$root/usr/share/man" -type f ! -name '*.gz' | grep -q .; then
  fail "uncompressed man pages: $(find "$root/usr/share/man" -type f ! -name '*.gz')"
fi
# The completion offers the commands.
completion="$(bash -c "source /usr/share/bash-completion/bash_completion 2>/dev/null
  source '$root/usr/share/bash-completion/completions/tolvanectl'
  COMP_WORDS=(tolvanectl --tcp h s); COMP_CWORD=3; COMP_LINE='tolvanectl --tcp h s'; COMP_POINT=\${#COMP_LINE}
  _tolvanectl tolvanectl s h; echo \"\${COMPREPLY[*]}\"")"
[[ "$completion" == "state set-id set-baud scan" ]] || fail "bash completion of 's': '$completion'"
shopt -s nullglob
rules=("$root"/usr/lib/udev/rules.d/*-tolvane-serial.rules "$root"/lib/udev/rules.d/*-tolvane-serial.rules)
shopt -u nullglob
rule="${rules[0]}"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$rule" || fail "the udev rule does not keep ModemManager off"
grep -q 'SUBSYSTEM=="tty"' "$rule" || fail "the udev rule is not about serial devices"

# Installed programs must not lean on the build tree.
for program in tolvane tolvane-board tolvanectl tolvane-mqtt; do
  if readelf -d "$root/usr/bin/$program" | grep -Eq 'RPATH|RUNPATH'; then
    fail "/usr/bin/$program carries a library path: $(readelf -d "$root/usr/bin/$program" | grep -E 'RPATH|RUNPATH')"
  fi
done
board_help="$("$root/usr/bin/tolvane-board" --help)" || fail "tolvane-board --help failed"
[[ "$board_help" == "Usage: tolvane-board"* ]] || fail "tolvane-board --help: $board_help"
# The bridge: its unit starts the installed program with the default configuration,
# and the example configuration it ships passes the program's own check.
shopt -s nullglob
units=("$root"/usr/lib/systemd/system/tolvane-mqtt.service "$root"/lib/systemd/system/tolvane-mqtt.service)
shopt -u nullglob
unit="${units[0]}"
grep -qx 'ExecStart=/usr/bin/tolvane-mqtt --config /etc/tolvane/mqtt.toml' "$unit" ||
  fail "the unit does not start /usr/bin/tolvane-mqtt with /etc/tolvane/mqtt.toml"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit cannot be enabled"
env -u CREDENTIALS_DIRECTORY "$root/usr/bin/tolvane-mqtt" --check \
  --config "$root/usr/share/tolvane/mqtt.toml.example" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log"; fail "the example configuration does not pass tolvane-mqtt --check"; }
if readelf -d "$root/usr/bin/tolvane-mqtt" | grep -qi 'NEEDED.*qt'; then
  fail "tolvane-mqtt needs Qt"
fi
ctl_help="$("$root/usr/bin/tolvanectl" --help)" || fail "tolvanectl --help failed"
[[ "$ctl_help" == "Usage: tolvanectl"* && "$ctl_help" == *"Exit codes:"* ]] || fail "tolvanectl --help: $ctl_help"
# The command line is for machines without a desktop: no Qt.
if readelf -d "$root/usr/bin/tolvanectl" | grep -qi 'NEEDED.*qt'; then
  fail "tolvanectl needs Qt: $(readelf -d "$root/usr/bin/tolvanectl" | grep -i 'NEEDED.*qt')"
fi

desktop="$root/usr/share/applications/tolvane.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate found faults in the desktop entry"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "no icon named $icon"

# apt would take the package here: every dependency resolves.
if ! apt-get --simulate install "$deb" >"$work/apt.log" 2>&1 ||
  ! grep -q '^Inst tolvane ' "$work/apt.log"; then
  cat "$work/apt.log"
  fail "apt would not install the package"
fi

# The desktop entry's command, with the unpacked /usr/bin first on the PATH.
exec_line="$(sed -n 's/^Exec=//p' "$desktop")"
read -r -a command <<<"${exec_line//%[fFuUick]/}"
[[ "$(PATH="$root/usr/bin:$PATH" command -v "${command[0]}")" == "$root/usr/bin/tolvane" ]] ||
  fail "Exec=$exec_line does not start the packaged tolvane"

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh"
if ! start_xvfb "$work"; then
  echo "skipped: see above"
  exit 77
fi
# The tool gets a session bus, a runtime directory and a settings folder of its own, whatever
# the caller has: the settings it writes at exit must not land in the caller's home.
start_session_bus "$work" || fail "no session bus for the tool"
mkdir -m 700 "$work/runtime" "$work/config"
(
  cd "$work"
  export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
    PATH="$root/usr/bin:$PATH"
  exec "${command[@]}"
) >"$work/tool.log" 2>&1 &
tool_pid=$!

window=""
for _ in $(seq 300); do
  window="$(xdotool search --onlyvisible --pid "$tool_pid" --name '^TOLVANE V2\.2$' 2>/dev/null | head -n1 || true)"
  [[ -n "$window" ]] && break
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$window" ]] || { cat "$work/tool.log"; fail "the packaged tool showed no window"; }
# Mapped is not yet placed: on a loaded machine the move and resize can come a moment
# after the window shows, so the geometry is read until it holds (or 5 s pass).
for _ in $(seq 50); do
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [[ "$X,$Y ${WIDTH}x$HEIGHT" == "274,129 632x278" ]] && break
  sleep 0.1
done
[[ "$X,$Y ${WIDTH}x$HEIGHT" == "274,129 632x278" ]] ||
  fail "window at $X,$Y ${WIDTH}x$HEIGHT, not 274,129 632x278"
echo "window $window at $X,$Y ${WIDTH}x$HEIGHT"

# Closed with its "Exit" button (8, 240, 83 x 25 in the client area).
xdotool mousemove --sync $((X + 8 + 41)) $((Y + 240 + 12)) click 1
for _ in $(seq 300); do
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$tool_pid" 2>/dev/null; then fail "the tool still runs after 'Exit'"; fi
status=0
wait "$tool_pid" || status=$?
tool_pid=""
((status == 0)) || { cat "$work/tool.log"; fail "the tool ended with status $status"; }
echo ok
