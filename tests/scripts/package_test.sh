#!/usr/bin/env bash
# The Debian packages, built with CPack from the given build: tolvane (the window, its
# desktop entry, icon and man page), tolvane-tools (tolvanectl and tolvane-board, their
# man pages, the bash completion, the udev rule) and tolvane-mqtt (the bridge, its
# systemd unit, example configuration and man pages). Each holds what it should and
# nothing of another, depends on what its own programs need (the two Qt-free packages on
# no Qt and no font), passes lintian and hardening-check, and apt would install them
# here. The window's package, when built, starts from the desktop entry's command and
# shows its window on a bare X server (with a session bus of its own).
#
#   package_test.sh BUILD_DIR PACKAGE...
#
# PACKAGE... are the packages the build makes (without the window, only the last two).
# Skipped (77) only when Xvfb cannot start, and then after the package checks.
set -euo pipefail
build="$(cd "${1:?usage: package_test.sh BUILD_DIR PACKAGE...}" && pwd)"
shift
expected=("$@")
((${#expected[@]})) || { echo "usage: package_test.sh BUILD_DIR PACKAGE..."; exit 2; }
has() { [[ " ${expected[*]} " == *" $1 "* ]]; }
needed_programs=(cpack dpkg-deb readelf apt-get lintian hardening-check)
if has tolvane; then needed_programs+=(desktop-file-validate xdotool); fi
for program in "${needed_programs[@]}"; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup.sh test installs it)"; exit 1; }
done
[[ -f /usr/share/bash-completion/bash_completion ]] ||
  { echo "missing bash-completion (scripts/setup.sh test installs it)"; exit 1; }

work="$(mktemp -d)"
mkdir "$work/root" "$work/control"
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
  { cat "$work/cpack.log"; fail "cpack did not build the packages"; }
shopt -s nullglob
built=("$work"/cpack/*.deb)
shopt -u nullglob
names=()
for deb in "${built[@]}"; do
  name="$(basename "$deb")"
  names+=("${name%%_*}")
done
[[ "$(printf '%s\n' "${names[@]}" | sort)" == "$(printf '%s\n' "${expected[@]}" | sort)" ]] ||
  fail "expected the packages ${expected[*]}, cpack made: ${built[*]##*/}"
declare -A deb_of root_of
for deb in "${built[@]}"; do
  package="$(dpkg-deb -f "$deb" Package)"
  [[ "$deb" == */"${package}_"* ]] || fail "$(basename "$deb") holds the package $package"
  [[ "$(dpkg-deb -f "$deb" Architecture)" == "$(dpkg --print-architecture)" ]] ||
    fail "$package: architecture $(dpkg-deb -f "$deb" Architecture)"
  deb_of[$package]="$deb"
  root_of[$package]="$work/root/$package"
  dpkg-deb -x "$deb" "${root_of[$package]}"
  echo "package: $(basename "$deb")"
done

# field PACKAGE FIELD; listed PACKAGE FIELD NAME: NAME is one of the packages in the field.
field() { dpkg-deb -f "${deb_of[$1]}" "$2"; }
listed() { [[ ", $(field "$1" "$2")," == *", $3"[\ ,]* ]]; }
# contents PACKAGE: the files (not folders) the package holds, one path a line.
contents() { dpkg-deb -c "${deb_of[$1]}" | awk '$1 !~ /^d/ {print $6}'; }
holds() {
  local package="$1" path
  shift
  for path in "$@"; do
    grep -qx -- "$path" <<<"$(contents "$package")" || fail "$package lacks $path"
  done
}

# Depends: the libraries shlibdeps found in the package's own programs; the window's
# faces (Latin and CJK), which no library names, in the window's package alone.
for package in "${!deb_of[@]}"; do
  echo "$package Depends: $(field "$package" Depends)"
  for needed in libc6 libstdc++6; do
    listed "$package" Depends "$needed" || fail "$package: Depends lacks $needed"
  done
done
if has tolvane; then
  for needed in libqt6core6 libqt6gui6 libqt6widgets6 fonts-dejavu-core fonts-dejavu-extra \
    fonts-wqy-microhei; do
    listed tolvane Depends "$needed" || fail "tolvane: Depends lacks $needed"
  done
  # The udev rule and the command line come with it unless the user says otherwise.
  listed tolvane Recommends tolvane-tools || fail "tolvane does not recommend tolvane-tools"
fi
for package in tolvane-tools tolvane-mqtt; do
  if grep -Eiq '(^|[ ,])(libqt|qt6|fonts-)' <<<"$(field "$package" Depends)"; then
    fail "$package depends on Qt or a font: $(field "$package" Depends)"
  fi
done
listed tolvane-mqtt Depends libmosquitto1 || fail "tolvane-mqtt: Depends lacks libmosquitto1"
listed tolvane-mqtt Depends libmicrohttpd12 || fail "tolvane-mqtt: Depends lacks libmicrohttpd12"
# The completion calls bash-completion's helpers (_init_completion).
listed tolvane-tools Recommends bash-completion || fail "tolvane-tools does not recommend bash-completion"

# What each package holds, and that no file is in two (dpkg would refuse the second).
if has tolvane; then
  holds tolvane ./usr/bin/tolvane ./usr/share/man/man1/tolvane.1.gz \
    ./usr/share/applications/tolvane.desktop ./usr/share/icons/hicolor/scalable/apps/tolvane.svg
fi
holds tolvane-tools ./usr/bin/tolvanectl ./usr/bin/tolvane-board \
  ./usr/share/man/man1/tolvanectl.1.gz ./usr/share/man/man1/tolvane-board.1.gz \
  ./usr/share/bash-completion/completions/tolvanectl
holds tolvane-mqtt ./usr/bin/tolvane-mqtt ./usr/share/tolvane/mqtt.toml.example ./usr/share/doc/tolvane-mqtt/bridge.md \
  ./usr/share/man/man1/tolvane-mqtt.1.gz ./usr/share/man/man5/tolvane-mqtt.toml.5.gz
grep -Eqx -- '\./(usr/)?lib/udev/rules\.d/[0-9]+-tolvane-serial\.rules' <<<"$(contents tolvane-tools)" ||
  fail "tolvane-tools has no udev rule under /usr/lib/udev/rules.d or /lib/udev/rules.d"
grep -Eqx -- '\./(usr/)?lib/systemd/system/tolvane-mqtt\.service' <<<"$(contents tolvane-mqtt)" ||
  fail "tolvane-mqtt has no tolvane-mqtt.service under /usr/lib/systemd/system or /lib/systemd/system"
for package in "${!deb_of[@]}"; do contents "$package"; done | sort | uniq -d >"$work/twice"
[[ ! -s "$work/twice" ]] || fail "files in more than one package: $(tr '\n' ' ' <"$work/twice")"
for package in "${!deb_of[@]}"; do
  root="${root_of[$package]}"
  # Copyright and changelog in every package; and where an installed file sends the
  # reader to the README, the package holds it.
  holds "$package" "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.gz"
  if grep -rlI --exclude-dir=doc 'README' "$root/usr" >"$work/readme-refs"; then
    holds "$package" "./usr/share/doc/$package/README.md"
    echo "$package: holds the README, which $(sed "s|^$root||" "$work/readme-refs" | paste -sd ' ') names"
  fi
  # Every program has its man page, in its own package, and all man pages are compressed.
  for program in "$root"/usr/bin/*; do
    [[ -f "$root/usr/share/man/man1/$(basename "$program").1.gz" ]] ||
      fail "$package: no man page for $(basename "$program")"
    # Installed programs must not lean on the build tree.
    if readelf -d "$program" | grep -Eq 'RPATH|RUNPATH'; then
      fail "$program carries a library path: $(readelf -d "$program" | grep -E 'RPATH|RUNPATH')"
    fi
  done
  if find "$root/usr/share/man" -type f ! -name '*.gz' | grep -q .; then
    fail "$package: uncompressed man pages: $(find "$root/usr/share/man" -type f ! -name '*.gz')"
  fi
done
# The Qt-free programs are for machines without a desktop: no Qt.
for program in "${root_of[tolvane-tools]}"/usr/bin/* "${root_of[tolvane-mqtt]}"/usr/bin/*; do
  if readelf -d "$program" | grep -qi 'NEEDED.*qt'; then
    fail "$(basename "$program") needs Qt: $(readelf -d "$program" | grep -i 'NEEDED.*qt')"
  fi
done

# The bridge's service is installed, not enabled: no package brings a link of its own.
# Only tolvane-mqtt has maintainer scripts (what they do through install, upgrade,
# removal and purge: package_lifecycle_test), and only the three of a service.
for package in "${!deb_of[@]}"; do
  if contents "$package" | grep -q '^\./etc/systemd/'; then fail "$package enables a service itself"; fi
  dpkg-deb -e "${deb_of[$package]}" "$work/control/$package"
  scripts="$(cd "$work/control/$package" && ls | grep -Ev '^(control|md5sums)$' | sort | paste -sd ' ')" || true
  if [[ "$package" == tolvane-mqtt ]]; then
    [[ "$scripts" == "postinst postrm prerm" ]] || fail "tolvane-mqtt's maintainer scripts: '$scripts'"
  else
    [[ -z "$scripts" ]] || fail "$package has maintainer scripts: $scripts"
  fi
done

# Debian's own checks: lintian at its default level (errors and warnings fail the
# test; informational tags are printed only), and the hardening of every program.
lintian_status=0
lintian --fail-on error,warning "${built[@]}" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
((lintian_status == 0)) || fail "lintian reports errors or warnings (above)"

# Control-flow protection is left out: Debian 12's C library start files carry no CET
# note, so no program linked here can have it (/usr/bin/ls has none either). The hardening
# flags are those of Release builds (the packages are made from one); packages made from
# the sanitized Debug build of the test command are not checked for them.
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [[ "$build_type" == Release ]]; then
  for program in "$work"/root/*/usr/bin/*; do
    hardening-check --nocfprotection "$program" >"$work/hardening.log" 2>&1 ||
      { cat "$work/hardening.log"; fail "hardening-check: $program"; }
  done
  echo "hardening-check: every program in every package passes"
else
  echo "hardening-check: not run on a ${build_type:-untyped} build (only Release builds carry the flags)"
fi

# tolvane-tools: the completion offers the commands, the udev rule keeps ModemManager off.
tools="${root_of[tolvane-tools]}"
completion="$(bash -c "source /usr/share/bash-completion/bash_completion 2>/dev/null
  source '$tools/usr/share/bash-completion/completions/tolvanectl'
  COMP_WORDS=(tolvanectl --tcp h s); COMP_CWORD=3; COMP_LINE='tolvanectl --tcp h s'; COMP_POINT=\${#COMP_LINE}
  _tolvanectl tolvanectl s h; echo \"\${COMPREPLY[*]}\"")"
[[ "$completion" == "set state set-id set-baud scan" ]] || fail "bash completion of 's': '$completion'"
shopt -s nullglob
rules=("$tools"/usr/lib/udev/rules.d/*-tolvane-serial.rules "$tools"/lib/udev/rules.d/*-tolvane-serial.rules)
shopt -u nullglob
rule="${rules[0]}"
# Serial adapters only, not every USB tty: each rule that keeps ModemManager off names the
# adapter chips' USB-serial drivers (ttyUSB) or an adapter's USB IDs (ttyACM), and none
# names a cellular modem's driver.
grep -Eq '^SUBSYSTEM!="tty", GOTO="([a-z_]+)"' "$rule" || fail "the udev rule is not about serial devices alone"
grep -Eq '^ACTION=="remove", GOTO=' "$rule" || fail "the udev rule also acts on removal"
grep -v '^#' "$rule" | grep 'ID_MM_DEVICE_IGNORE' >"$work/rules"
[[ -s "$work/rules" ]] || fail "the udev rule does not keep ModemManager off"
while IFS= read -r line; do
  [[ "$line" == 'KERNEL=="ttyUSB[0-9]*", DRIVERS=="'*'", ENV{ID_MM_DEVICE_IGNORE}="1"' ||
    "$line" == 'KERNEL=="ttyACM[0-9]*", ATTRS{idVendor}=="'????'", ATTRS{idProduct}=="'*'", ENV{ID_MM_DEVICE_IGNORE}="1"' ]] ||
    fail "a udev rule for more than adapter chips: $line"
done <"$work/rules"
drivers="|$(sed -n 's/.*DRIVERS=="\([^"]*\)".*/\1/p' "$work/rules" | paste -sd '|')|"
for adapter in ftdi_sio pl2303 cp210x ch341; do
  [[ "$drivers" == *"|$adapter|"* ]] || fail "the udev rule leaves out $adapter adapters"
done
for modem in option qcserial sierra cdc_acm; do
  [[ "$drivers" != *"|$modem|"* ]] || fail "the udev rule keeps ModemManager off $modem ports (modems)"
done
board_help="$("$tools/usr/bin/tolvane-board" --help)" || fail "tolvane-board --help failed"
[[ "$board_help" == "Usage: tolvane-board"* ]] || fail "tolvane-board --help: $board_help"
ctl_help="$("$tools/usr/bin/tolvanectl" --help)" || fail "tolvanectl --help failed"
[[ "$ctl_help" == "Usage: tolvanectl"* && "$ctl_help" == *"Exit codes:"* ]] || fail "tolvanectl --help: $ctl_help"

# tolvane-mqtt: its unit starts the installed program with the default configuration,
# and the example configuration it ships passes the program's own check.
bridge="${root_of[tolvane-mqtt]}"
shopt -s nullglob
units=("$bridge"/usr/lib/systemd/system/tolvane-mqtt.service "$bridge"/lib/systemd/system/tolvane-mqtt.service)
shopt -u nullglob
unit="${units[0]}"
grep -qx 'ExecStart=/usr/bin/tolvane-mqtt --config /etc/tolvane/mqtt.toml' "$unit" ||
  fail "the unit does not start /usr/bin/tolvane-mqtt with /etc/tolvane/mqtt.toml"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit cannot be enabled"
env -u CREDENTIALS_DIRECTORY "$bridge/usr/bin/tolvane-mqtt" --check \
  --config "$bridge/usr/share/tolvane/mqtt.toml.example" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log"; fail "the example configuration does not pass tolvane-mqtt --check"; }

# apt would take the packages here, together: every dependency resolves.
if ! apt-get --simulate install "${built[@]}" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"
  fail "apt would not install the packages"
fi
for package in "${!deb_of[@]}"; do
  grep -q "^Inst $package " "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install $package"; }
done

if ! has tolvane; then
  echo ok
  exit 0
fi
root="${root_of[tolvane]}"
desktop="$root/usr/share/applications/tolvane.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate found faults in the desktop entry"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "no icon named $icon"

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
