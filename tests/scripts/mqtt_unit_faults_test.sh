#!/usr/bin/env bash
# A faulty configuration stops the bridge's unit instead of restarting it for ever:
# the unit starts the bridge with no check before it (a failing ExecStartPre= is
# restarted whatever RestartPreventExitStatus= says), and each fault ends the bridge
# itself with one line and an exit status that RestartPreventExitStatus= lists. The
# bridge is run as the unit runs it: its ExecStart= line, as a user of its own
# (DynamicUser=; here nobody for the unreadable file), with the credential directory the unit gives it (with
# no password file, the SetCredential= fallback's contents).
#
#   mqtt_unit_faults_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: mqtt_unit_faults_test.sh BUILD_DIR}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unit="$here/../../mqtt/tolvane-mqtt.service"
example="$here/../../mqtt/mqtt.toml.example"
bridge="$build/mqtt/tolvane-mqtt"
[[ -x "$bridge" ]] || { echo "FAILED: no $bridge (build the target tolvane-mqtt)"; exit 1; }
fail() {
  echo "FAILED: $*"
  exit 1
}

# What systemd runs, and the exit statuses after which it does not restart.
if grep -Eq '^Exec(StartPre|StartPost|Condition)=' "$unit"; then
  fail "the unit runs a command before or beside the bridge: $(grep -E '^Exec(StartPre|StartPost|Condition)=' "$unit")"
fi
grep -qx 'Restart=on-failure' "$unit" || fail "the unit has no Restart=on-failure"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[[ "$exec_start" == "/usr/bin/tolvane-mqtt --config /etc/tolvane/mqtt.toml" ]] ||
  fail "ExecStart=$exec_start is not the command this test runs"
read -r -a prevent <<<"$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")"
# The credential when /etc/tolvane/mqtt.password is missing: SetCredential='s value,
# C escapes and all.
fallback="$(sed -n 's/^SetCredential=mqtt\.password://p' "$unit")"
[[ -n "$fallback" ]] || fail "the unit has no SetCredential= fallback for mqtt.password"
grep -q '^LoadCredential=mqtt\.password:/etc/tolvane/mqtt\.password$' "$unit" ||
  fail "the unit does not load /etc/tolvane/mqtt.password as the credential mqtt.password"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 755 "$work/credentials"
printf '%b' "$fallback" >"$work/credentials/mqtt.password"
chmod 644 "$work/credentials/mqtt.password"
# A copy nobody can run wherever the build is (a clone under /root is closed to it).
install -m 755 "$bridge" "$work/tolvane-mqtt"
# As the unit's own user: nobody under root, this user otherwise (whose mode-000 file
# is as unreadable to it as root's mode-600 file is to the unit's user). A sanitized
# build's options name report and suppression files nobody may not reach: as nobody,
# reports go to standard error (and so fail the one-line check) and leaks are not looked
# for; the cases run as this user keep the caller's options.
as_unit_user() {
  if ((EUID == 0)) && [[ "$kind" == private ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
      env -u LSAN_OPTIONS ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 "$@"
  else
    "$@"
  fi
}

# name | how the configuration is made | what the one line says
cases=(
  "unreadable|private|cannot be read: Permission denied"
  "no password file|example|mqtt.password is empty"
  "a wrong rate|bad-rate|found 9601"
  "no configuration|missing|cannot be read: No such file or directory"
)
failures=0
for case in "${cases[@]}"; do
  IFS='|' read -r name kind wanted <<<"$case"
  config="$work/mqtt.toml"
  rm -f "$config"
  case "$kind" in
  private)
    install -m 644 "$example" "$config"
    if ((EUID == 0)); then chmod 600 "$config"; else chmod 000 "$config"; fi
    ;;
  example) install -m 644 "$example" "$config" ;;
  bad-rate) sed 's/^baud = 9600 /baud = 9601 /' "$example" >"$config" && chmod 644 "$config" ;;
  missing) ;;
  esac
  status=0
  # The caller's environment stays (a sanitized build's options), but for systemd's.
  as_unit_user env -u JOURNAL_STREAM -u NOTIFY_SOCKET -u WATCHDOG_USEC CREDENTIALS_DIRECTORY="$work/credentials" \
    timeout 20 "$work/tolvane-mqtt" --config "$config" >"$work/out" 2>"$work/err" </dev/null || status=$?
  lines="$(wc -l <"$work/err")"
  if [[ " ${prevent[*]} " != *" $status "* ]]; then
    echo "FAILED: $name: exit status $status, not one of RestartPreventExitStatus=${prevent[*]}: $(cat "$work/err")"
    failures=$((failures + 1))
  elif ((lines != 1)) || ! grep -qF -- "$wanted" "$work/err"; then
    echo "FAILED: $name: not the one line with '$wanted':"
    cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok: $name: exit $status, $(cat "$work/err")"
  fi
done
exit $((failures > 0))
