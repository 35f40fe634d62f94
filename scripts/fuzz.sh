#!/usr/bin/env bash
# Builds the five fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs them in two lanes, one per core, one target after the other:
#   reply_path_fuzz  every road bytes from outside take into the window (Qt);
#   bridge_fuzz      what the MQTT bridge reads from the broker: topics and payloads;
#   core_fuzz        the protocol core: the frame cutter in random chunkings, the checks
#                    and the builders (Qt-free, many millions of inputs);
#   config_fuzz      the MQTT bridge's configuration reader;
#   web_fuzz         the web front door's request handling: paths, methods, headers, bodies.
# The lanes split the time: reply_path_fuzz 70 %, bridge_fuzz 20 % and web_fuzz 10 % on
# one core, core_fuzz 80 % then config_fuzz 20 % on the other.
#
#   scripts/fuzz.sh [SECONDS]   run both lanes for SECONDS (default 600) at the same time,
#                               growing the working corpora in the build directory; new
#                               inputs are kept for the next run
#   scripts/fuzz.sh --smoke     the bounded run of the test command: 50 s from the committed
#                               corpora in throw-away directories, then every input kept run
#                               once more with the leak check (the core's under
#                               AddressSanitizer: it fuzzes without it, for speed)
#
# Prints each target's execution count. Exits non-zero when a target crashes, trips a
# sanitizer, leaks or hangs; the input that did it is left as crash-*, leak-* or timeout-*
# in the output directory it prints. Turn such an input into a regression case by copying
# it to fuzz/regressions/ (the window's target, replayed by reply_path_replay),
# fuzz/core_corpus/ (the core's, replayed by core_fuzz_replay), fuzz/bridge_corpus/
# (bridge_fuzz_replay), fuzz/config_corpus/ (config_fuzz_replay) or fuzz/web_corpus/
# (web_fuzz_replay) in every build.
#
# Environment: TOLVANE_FUZZ_BUILD_DIR (default build-fuzz; a directory configured with
# TOLVANE_FUZZ=ON already keeps its configuration), TOLVANE_FUZZ_OUTPUT (where
# crash inputs and the logs go; default: inside the build directory).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
smoke=""
seconds=600
case "${1:-}" in
  --smoke) smoke=1; seconds=50 ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --smoke]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

command -v clang++ >/dev/null || { echo "clang++ missing: run scripts/setup.sh test" >&2; exit 1; }
# Line tables are all a report's stack trace reads (-g1); lld links faster where it is.
fast_link=()
command -v ld.lld >/dev/null && fast_link=(-DTOLVANE_LINKER=lld)
# A build directory configured for fuzzing already (the test command's sanitized build,
# which holds the fuzz targets beside the tests) is built as it is.
if ! grep -qx 'TOLVANE_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-O1 -DTOLVANE_FUZZ=ON -DBUILD_TESTING=OFF -DTOLVANE_DEBUG_INFO=-g1 \
    "${fast_link[@]}" >/dev/null
fi
# clang compiles a sixth faster with malloc's memory on transparent huge pages.
env "GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" \
  cmake --build "$build" --target reply_path_fuzz core_fuzz bridge_fuzz config_fuzz web_fuzz --parallel

out="${TOLVANE_FUZZ_OUTPUT:-$build/fuzz-output}"
mkdir -p "$out"
scratch=""
if [[ -n "$smoke" ]]; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
fi

export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0

# fuzz_target NAME REPLAY SECONDS MAX_LEN SEED_DIR...: fuzzes NAME, then runs every input
# kept once more with REPLAY (the same target, or its AddressSanitizer build) and the leak
# check. Writes everything to the target's log; the exit status says whether it passed.
fuzz_target() {
  local name="$1" replay="$2" seconds="$3" max_len="$4"
  shift 4
  local fuzzer="$build/fuzz/$name" corpus log result=0
  if [[ -n "$smoke" ]]; then
    corpus="$scratch/$name"
  else
    corpus="$build/fuzz-corpus-$name"
  fi
  mkdir -p "$corpus"
  # The committed seeds and every input that once found a fault start each run.
  find "$@" -maxdepth 1 -type f ! -name '*.md' ! -name '.*' -exec cp -n -t "$corpus" {} +
  log="$out/$name.log"
  echo "$name: fuzzing for $seconds s; corpus $corpus, log $log"
  # The leak check after every input halves the speed: the run goes without it, and the
  # pass below looks for leaks in every input the run kept.
  "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
    -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$out/$name-" "$corpus" >"$log" 2>&1 ||
    result=$?
  if ((result == 0)); then
    "$build/fuzz/$replay" -runs=0 -max_len="$max_len" -timeout=10 -detect_leaks=1 \
      -artifact_prefix="$out/$name-" "$corpus" >>"$log" 2>&1 || result=$?
  fi
  echo "$result" >"$out/$name.result"
  return "$result"
}

# report_target NAME SECONDS: the target's execution count, and its log's end on a failure.
report_target() {
  local name="$1" seconds="$2"
  local log="$out/$name.log" result corpus
  result="$(cat "$out/$name.result" 2>/dev/null || echo '?')"
  if [[ -n "$smoke" ]]; then corpus="$scratch/$name"; else corpus="$build/fuzz-corpus-$name"; fi
  grep -E "^(#[0-9]+[[:space:]]+(DONE|INITED)|Done [0-9]+ runs)" "$log" | sed "s/^/$name: /" || true
  local executions
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | head -n 1)"
  echo "$name: ${executions:-?} executions in $seconds s, corpus $(find "$corpus" -type f | wc -l) inputs"
  if [[ "$result" != 0 ]]; then
    echo "FAILED: $name stopped with status $result; the end of $log:"
    tail -n 60 "$log"
    find "$out" -maxdepth 1 \( -name "$name-crash-*" -o -name "$name-leak-*" -o \
      -name "$name-timeout-*" -o -name "$name-oom-*" \) | sed 's/^/input kept: /'
    status=1
  fi
}

# Two lanes at once, one per core, each for the whole time: the core's target needs most
# of its lane's seconds to reach its millions of inputs.
share() { echo $(($1 * $2 / 100)); }
window_seconds="$(share "$seconds" 70)"
bridge_seconds="$(share "$seconds" 20)"
web_seconds=$((seconds - window_seconds - bridge_seconds))
core_seconds="$(share "$seconds" 80)"
config_seconds=$((seconds - core_seconds))
rm -f "$out"/{reply_path_fuzz,bridge_fuzz,core_fuzz,config_fuzz,web_fuzz}.result
(
  fuzz_target reply_path_fuzz reply_path_fuzz "$window_seconds" 4096 \
    "$root/fuzz/corpus" "$root/fuzz/regressions" || true
  # Payloads of 5000 bytes and more are in the seeds (and made from short inputs).
  fuzz_target bridge_fuzz bridge_fuzz "$bridge_seconds" 2048 "$root/fuzz/bridge_corpus" || true
  fuzz_target web_fuzz web_fuzz "$web_seconds" 2048 "$root/fuzz/web_corpus" || true
) &
window_lane=$!
# Short inputs (frames of up to 122 data bytes): the cutter's work is per byte, and the
# core's target lives on numbers. The longest frames and the ring's wrap-around are in the
# cutter's unit tests and in the committed seeds that core_fuzz_replay runs whole.
(
  fuzz_target core_fuzz core_fuzz_asan "$core_seconds" 128 "$root/fuzz/core_corpus" || true
  fuzz_target config_fuzz config_fuzz "$config_seconds" 2048 "$root/fuzz/config_corpus" || true
) &
core_lane=$!
wait "$window_lane" || true
wait "$core_lane" || true
report_target reply_path_fuzz "$window_seconds"
report_target bridge_fuzz "$bridge_seconds"
report_target core_fuzz "$core_seconds"
report_target config_fuzz "$config_seconds"
report_target web_fuzz "$web_seconds"

((status == 0)) || exit 1
echo "fuzz: no findings"
