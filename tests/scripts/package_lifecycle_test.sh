#!/usr/bin/env bash
# tolvane-mqtt through a Debian service's life: install, enable and start by the
# operator, upgrade while running (a second package of the same build with a higher
# version), upgrade while stopped, remove, purge. It runs in a throw-away root: a
# private mount namespace in which /usr, /etc and /var are copy-on-write layers over
# this machine's (so the packages the bridge depends on are there and installed), and
# nothing written reaches the machine itself. The maintainer scripts run in that root
# with dpkg as they would on a booted system (/run/systemd/system is there), with a
# stand-in systemctl that notes every call and keeps "running" as a file: the test
# checks what the scripts call, in order, and what is left on disk after each step.
#
#   package_lifecycle_test.sh BUILD_DIR
#
# Skipped (77) when not run as root or when this system cannot make the overlay mounts.
set -euo pipefail
for program in cpack dpkg dpkg-deb unshare chroot mount systemctl; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup.sh test installs it)"; exit 1; }
done
if ((EUID != 0)); then
  echo "skipped: dpkg, chroot and the mounts of the throw-away root need root"
  exit 77
fi
fail() {
  echo "FAILED: $*"
  exit 1
}

# The part in the namespace: its mounts end with it.
if [[ "${1:-}" != --in-namespace ]]; then
  build="$(cd "${1:?usage: package_lifecycle_test.sh BUILD_DIR}" && pwd)"
  work="$(mktemp -d)"
  # Only after the namespace has gone: then nothing under $work is a mount any more.
  trap 'rm -rf --one-file-system "$work"' EXIT
  (cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=mqtt -B "$work/old") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack did not build tolvane-mqtt"; }
  old=("$work"/old/tolvane-mqtt_*.deb)
  version="$(dpkg-deb -f "${old[0]}" Version)"
  (cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=mqtt -R "$version+1" -B "$work/new") \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack did not build the newer tolvane-mqtt"; }
  new=("$work"/new/tolvane-mqtt_*.deb)
  dpkg --compare-versions "$(dpkg-deb -f "${new[0]}" Version)" gt "$version" ||
    fail "the second package's version $(dpkg-deb -f "${new[0]}" Version) is not above $version"
  status=0
  unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --in-namespace "$work" \
    "${old[0]}" "${new[0]}" || status=$?
  exit "$status"
fi
work="$2"
old_deb="$3"
new_deb="$4"
old_version="$(dpkg-deb -f "$old_deb" Version)"
new_version="$(dpkg-deb -f "$new_deb" Version)"

# The root: /usr, /etc and /var over this machine's, the rest its own.
root="$work/root"
mkdir -p "$root"/{run/systemd/system,tmp,root,dev,proc}
chmod 1777 "$root/tmp"
# Links into /usr where this machine has them (merged /usr); otherwise layers as well.
layers=(usr etc var)
for top in bin sbin lib lib64; do
  if [[ -L "/$top" ]]; then
    ln -s "$(readlink "/$top")" "$root/$top"
  elif [[ -d "/$top" ]]; then
    layers+=("$top")
  fi
done
for dir in "${layers[@]}"; do
  mkdir -p "$work/upper/$dir" "$work/overlay-work/$dir" "$root/$dir"
  mount -t overlay "root-$dir" -o "lowerdir=/$dir,upperdir=$work/upper/$dir,workdir=$work/overlay-work/$dir" \
    "$root/$dir" 2>"$work/mount.log" || {
    cat "$work/mount.log"
    echo "skipped: no overlay mount here"
    exit 77
  }
done
for device in null zero urandom; do
  touch "$root/dev/$device"
  mount --bind "/dev/$device" "$root/dev/$device"
done
# The machine's own policy (a container's often forbids every start) is not the test's.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/run/fake-systemd/active" "$root/usr/local/sbin"
cat >"$root/usr/local/sbin/systemctl" <<'END'
#!/bin/sh
# Stands in for systemctl in the throw-away root: notes the call, keeps each unit's
# "running" as a file, and says which version of the package a (re)start ran.
echo "systemctl $*" >>/run/fake-systemd/calls
action=""
unit=""
for word in "$@"; do
  case "$word" in
  -*) ;;
  *) if [ -z "$action" ]; then action="$word"; else unit="$word"; fi ;;
  esac
done
running=/run/fake-systemd/active/$unit
run() { echo "$1 $unit: package $(dpkg-query -W -f '${Version}' tolvane-mqtt 2>/dev/null)" >>/run/fake-systemd/events; touch "$running"; }
case "$action" in
is-active) [ -e "$running" ] ;;
is-enabled)
  if [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ]; then echo enabled; else echo disabled; exit 1; fi ;;
start) [ -e "$running" ] || run started ;;
restart) run restarted ;;
try-restart) if [ -e "$running" ]; then run restarted; fi ;;
stop) if [ -e "$running" ]; then echo "stopped $unit" >>/run/fake-systemd/events; fi; rm -f "$running" ;;
esac
exit 0
END
chmod 755 "$root/usr/local/sbin/systemctl"
cp "$old_deb" "$new_deb" "$root/tmp/"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@"
}
# step NAME COMMAND...: runs one operator's command in the root; its systemctl calls and
# events land in $work/NAME.calls and $work/NAME.events.
step() {
  local name="$1"
  shift
  : >"$root/run/fake-systemd/calls"
  : >"$root/run/fake-systemd/events"
  in_root "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: $* failed"; }
  cp "$root/run/fake-systemd/calls" "$work/$name.calls"
  cp "$root/run/fake-systemd/events" "$work/$name.events"
}
# expect NAME KIND LINE...: the calls (or events) of step NAME are exactly these lines.
expect() {
  local name="$1" kind="$2"
  shift 2
  local wanted
  wanted="$(printf '%s\n' "$@" | sed '/^$/d')"
  [[ "$(cat "$work/$name.$kind")" == "$wanted" ]] || {
    echo "--- $name: expected $kind:"
    [[ -n "$wanted" ]] && echo "$wanted"
    echo "--- got:"
    cat "$work/$name.$kind"
    fail "$name: the maintainer scripts' $kind differ (above)"
  }
}
present() { [[ -e "$root$1" || -L "$root$1" ]] || fail "$2: $1 is missing"; }
absent() { [[ ! -e "$root$1" && ! -L "$root$1" ]] || fail "$2: $1 is still there"; }
unit=tolvane-mqtt.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
mask=/etc/systemd/system/$unit
recorded=/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also
running=/run/fake-systemd/active/$unit

# A root of a machine that has the package would start from an upgrade: start clean.
if in_root dpkg-query -W tolvane-mqtt >/dev/null 2>&1; then
  in_root dpkg --purge tolvane-mqtt >"$work/clean.log" 2>&1 || { cat "$work/clean.log"; fail "the root's own tolvane-mqtt"; }
fi

# Install: systemd reads the new unit; nothing is enabled or started.
step install dpkg -i "/tmp/$(basename "$old_deb")"
expect install calls "systemctl --system daemon-reload"
expect install events ""
present /usr/bin/tolvane-mqtt install
present "$recorded" install
absent "$wants" install
absent "$running" install
grep -qx "$wants" "$root$recorded" || fail "install: $recorded does not list $wants: $(cat "$root$recorded")"

# The operator enables and starts it; the bridge then keeps its state.
systemctl --root="$root" enable "$unit" >"$work/enable.log" 2>&1 || { cat "$work/enable.log"; fail "systemctl enable"; }
present "$wants" enable
step start systemctl start "$unit"
mkdir -p "$root/var/lib/private/tolvane-mqtt"
echo '{"boards":[]}' >"$root/var/lib/private/tolvane-mqtt/state.json"
ln -s private/tolvane-mqtt "$root/var/lib/tolvane-mqtt"

# Upgrade while running: not stopped on the way, restarted once the new files are in.
step upgrade dpkg -i "/tmp/$(basename "$new_deb")"
expect upgrade calls "systemctl --system daemon-reload" "systemctl try-restart $unit"
expect upgrade events "restarted $unit: package $new_version"
present "$wants" upgrade
present "$running" upgrade
present /var/lib/private/tolvane-mqtt/state.json upgrade

# Upgrade (here: the same version again) while stopped: it stays stopped.
step stop systemctl stop "$unit"
step reinstall dpkg -i "/tmp/$(basename "$new_deb")"
expect reinstall calls "systemctl --system daemon-reload" "systemctl try-restart $unit"
expect reinstall events ""
absent "$running" reinstall

# Remove while running: stopped first; the enablement and the state stay until a purge,
# the unit masked so that the link left behind starts nothing.
step start-again systemctl start "$unit"
step remove dpkg -r tolvane-mqtt
expect remove calls "systemctl stop $unit" "systemctl --system daemon-reload" "systemctl daemon-reload"
expect remove events "stopped $unit"
absent "$running" remove
absent /usr/bin/tolvane-mqtt remove
absent /usr/lib/systemd/system/$unit remove
present "$wants" remove
[[ "$(readlink "$root$mask")" == /dev/null ]] || fail "remove: $mask is not a mask"
present /var/lib/private/tolvane-mqtt/state.json remove

# Purge: the enablement, the mask and the state are gone.
step purge dpkg --purge tolvane-mqtt
expect purge calls "systemctl daemon-reload" "systemctl daemon-reload"
expect purge events ""
for path in "$wants" "$mask" "$recorded" /var/lib/private/tolvane-mqtt /var/lib/tolvane-mqtt \
  /var/lib/systemd/deb-systemd-helper-masked/$unit; do
  absent "$path" purge
done

# Nothing of the package is left in what the steps changed (the upper layers), but
# dpkg's own records of what it did.
(cd "$work/upper" && find . -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o \
  -path ./usr/local/sbin -prune -o -path ./usr/sbin/policy-rc.d -prune -o -print) |
  grep -i tolvane >"$work/left" || true
[[ ! -s "$work/left" ]] || fail "left after the purge: $(tr '\n' ' ' <"$work/left")"
in_root dpkg-query -W -f '${db:Status-Abbrev}' tolvane-mqtt >"$work/status" 2>/dev/null || true
[[ ! -s "$work/status" || "$(cat "$work/status")" == "pn " ]] ||
  fail "dpkg still knows tolvane-mqtt after the purge: $(cat "$work/status")"
echo "install, enable, upgrade $old_version -> $new_version running and stopped, remove, purge: ok"
