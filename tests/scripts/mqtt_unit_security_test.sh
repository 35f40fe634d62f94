#!/usr/bin/env bash
# The bridge's systemd unit: systemd's own exposure score at most 2.5, started
# as Type=notify with a watchdog, serial lines reachable through the dialout
# group and a device allow list, and nothing else of the devices.
#
#   mqtt_unit_security_test.sh BUILD_DIR   (the build directory is not needed)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unit="$here/../../mqtt/tolvane-mqtt.service"
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
[[ -f "$unit" ]] || { echo "FAILED: no unit at $unit"; exit 1; }
failures=0

# The unit is checked as it is installed (its name as the file's name).
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/tolvane-mqtt.service"
report="$(cd "$work" && systemd-analyze security --offline=true --no-pager tolvane-mqtt.service 2>&1)" || true
score="$(sed -n 's/.*Overall exposure level for tolvane-mqtt.service: \([0-9.]*\).*/\1/p' <<<"$report")"
if [[ -z "$score" ]]; then
  echo "FAILED: no score in systemd-analyze's report:"
  echo "$report"
  failures=$((failures + 1))
elif awk -v s="$score" 'BEGIN { exit !(s > 2.5) }'; then
  echo "FAILED: exposure score $score (at most 2.5); the open points:"
  grep '✗' <<<"$report" || true
  failures=$((failures + 1))
else
  echo "ok: exposure score $score"
fi

# Lines the bridge depends on.
for line in 'Type=notify' 'WatchdogSec=[1-9]' 'SupplementaryGroups=dialout' 'DevicePolicy=closed' \
  'DeviceAllow=char-ttyUSB rw' 'DeviceAllow=char-ttyACM rw' 'DynamicUser=yes'; do
  if grep -Eq "^$line" "$unit"; then
    echo "ok: $line"
  else
    echo "FAILED: the unit has no line $line"
    failures=$((failures + 1))
  fi
done
# PrivateUsers= would map the dialout group to nobody: serial lines unreachable.
if grep -Eq '^PrivateUsers=(yes|true|1|on)' "$unit"; then
  echo "FAILED: PrivateUsers= hides the dialout group"
  failures=$((failures + 1))
fi
# systemd's own check of the unit's syntax.
if verify="$(cd "$work" && systemd-analyze verify --man=no tolvane-mqtt.service 2>&1 | grep -v 'Command /usr/bin/tolvane-mqtt is not executable\|is not executable: No such file')"; [[ -n "$verify" ]]; then
  echo "FAILED: systemd-analyze verify:"
  echo "$verify"
  failures=$((failures + 1))
else
  echo "ok: systemd-analyze verify"
fi
exit $((failures > 0))
