#!/usr/bin/env bash
# The benchmark (bench/run) is too slow for the test run; this only checks that
# the script parses and answers --help, so it cannot rot unnoticed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[[ -x /usr/bin/python3 ]] || { echo "skipped: no /usr/bin/python3"; exit 77; }
/usr/bin/python3 - "$root/bench/run" <<'PY'
import ast, sys
ast.parse(open(sys.argv[1]).read(), sys.argv[1])
PY
help="$("$root/bench/run" --help)"
for word in --runs --idle --clicks --startups --quick --keep "click-to-wire" "reply-to-screen"; do
  [[ "$help" == *"$word"* ]] || { echo "--help does not mention $word"; exit 1; }
done
# The command line's benchmark script: parses, and says what it measures.
bash -n "$root/bench/ctl_bench.sh"
ctl_help="$("$root/bench/ctl_bench.sh" --help)"
for word in --runs --no-build "state over TCP" "full scan"; do
  [[ "$ctl_help" == *"$word"* ]] || { echo "ctl_bench.sh --help does not mention $word"; exit 1; }
done
# The MQTT bridge's benchmark script (its driver is built with the tests).
bash -n "$root/bench/mqtt_bench.sh"
mqtt_help="$("$root/bench/mqtt_bench.sh" --help)"
for word in BUILD_DIR ROUNDS "set -> retained" "1000 commands" "CPU at rest"; do
  [[ "$mqtt_help" == *"$word"* ]] || { echo "mqtt_bench.sh --help does not mention $word"; exit 1; }
done
# The pulse's timing.
bash -n "$root/bench/pulse_bench.sh"
pulse_help="$("$root/bench/pulse_bench.sh" --help)"
for word in --runs --ms --no-build "round trip" "pseudo-terminal"; do
  [[ "$pulse_help" == *"$word"* ]] || { echo "pulse_bench.sh --help does not mention $word"; exit 1; }
done
# The fleet after a broker restart.
bash -n "$root/bench/fleet_bench.sh"
fleet_help="$("$root/bench/fleet_bench.sh" --help)"
for word in BUILD_DIR BRIDGES DOWN_MS "reconnects per 100 ms" "messages per 100 ms"; do
  [[ "$fleet_help" == *"$word"* ]] || { echo "fleet_bench.sh --help does not mention $word"; exit 1; }
done
echo ok
