#!/usr/bin/env bash
# tolvanectl's bash completion, as bash calls it: the words of the line split at
# COMP_WORDBREAKS (so "--serial=CO" is "--serial" "=" "CO"), the last one completed.
#
#   ctl_completion_test.sh BUILD_DIR
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
completion="$source_dir/ctl/tolvanectl.bash-completion"
library=/usr/share/bash-completion/bash_completion
[[ -r "$library" ]] || { echo "FAILED: $library is missing (package bash-completion)"; exit 1; }
failures=0

# expect WANT LINE WORD...: completing LINE, split into WORDs, offers WANT.
expect() {
  local want="$1" line="$2"
  shift 2
  local got
  got="$(bash -c 'source "$1" 2>/dev/null; source "$2"
    line="$3"; shift 3
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$line"; COMP_POINT=${#line}
    _tolvanectl tolvanectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"' _ "$library" "$completion" "$line" "$@")"
  if [[ "$got" == "$want" ]]; then
    echo "ok: '$line' -> '$got'"
  else
    echo "FAILED: '$line' -> '$got', not '$want'"
    failures=$((failures + 1))
  fi
}

coms_from_1="COM1 COM10 COM11 COM12 COM13 COM14 COM15 COM16"
expect "set state set-id set-baud scan" "tolvanectl --tcp h s" tolvanectl --tcp h s
expect "$coms_from_1" "tolvanectl --serial COM1" tolvanectl --serial COM1
# The joined forms the man page shows.
expect "$coms_from_1" "tolvanectl --serial=COM1" tolvanectl --serial = COM1
expect "38400" "tolvanectl --serial=COM1 --baud=38" tolvanectl --serial = COM1 --baud = 38
expect "" "tolvanectl --json=" tolvanectl --json = ""
# A list of rates: the rate after the last comma.
expect "all" "tolvanectl -s COM1 scan --bauds a" tolvanectl -s COM1 scan --bauds a
expect "9600,4800 9600,9600 9600,19200 9600,38400 9600,57600 9600,115200" \
  "tolvanectl -s COM1 scan --bauds 9600," tolvanectl -s COM1 scan --bauds 9600,
expect "9600,4800,19200" "tolvanectl -s COM1 scan --bauds 9600,4800,19" \
  tolvanectl -s COM1 scan --bauds 9600,4800,19
expect "9600,115200" "tolvanectl -s COM1 scan --bauds=9600,11" tolvanectl -s COM1 scan --bauds = 9600,11
expect "--id --ids" "tolvanectl -s COM1 scan --i" tolvanectl -s COM1 scan --i
# Relay lists: set alone takes none.
expect "none" "tolvanectl -t h set n" tolvanectl -t h set n
expect "0 1 2 3 0-3 all" "tolvanectl -t h pulse " tolvanectl -t h pulse ""
expect "toggle" "tolvanectl -t h t" tolvanectl -t h t
# The ports offered after -s, on a made-up machine: the console's ttyS0, a ttyS2
# without a UART and the virtual terminals are left out.
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev/serial/by-id" "$root/sys/class/tty/console" "$root/sys/class/tty/ttyS0" \
  "$root/sys/class/tty/ttyS1" "$root/sys/class/tty/ttyS2"
touch "$root/dev/ttyS0" "$root/dev/ttyS1" "$root/dev/ttyS2" "$root/dev/tty0" "$root/dev/tty63" "$root/dev/ttyUSB0"
touch "$root/dev/serial/by-id/usb-Adapter_A1-if00-port0"
echo "tty0 ttyS0" >"$root/sys/class/tty/console/active"
echo 4 >"$root/sys/class/tty/ttyS0/type"
echo 4 >"$root/sys/class/tty/ttyS1/type"
echo 0 >"$root/sys/class/tty/ttyS2/type"
export TOLVANECTL_COMPLETION_ROOT="$root"
expect "/dev/serial/by-id/usb-Adapter_A1-if00-port0 /dev/ttyUSB0 /dev/ttyS1" "tolvanectl -s /dev/" tolvanectl -s /dev/
expect "/dev/ttyUSB0 /dev/ttyS1" "tolvanectl -s /dev/tty" tolvanectl -s /dev/tty
expect "/dev/serial/by-id/usb-Adapter_A1-if00-port0" "tolvanectl --serial=/dev/se" tolvanectl --serial = /dev/se
# After -t neither the serial options nor --bauds.
expect "--serial" "tolvanectl --s" tolvanectl --s
expect "" "tolvanectl -t h --se" tolvanectl -t h --se
expect "--baud" "tolvanectl -s COM1 --ba" tolvanectl -s COM1 --ba
expect "" "tolvanectl -t h scan --b" tolvanectl -t h scan --b
expect "--baud --bauds" "tolvanectl scan --b" tolvanectl scan --b
expect "--force" "tolvanectl -t h set-id 5 --f" tolvanectl -t h set-id 5 --f
((failures == 0)) || exit 1
echo ok
