#!/usr/bin/env bash
# Builds the reply-path fuzz target with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs it.
#
#   scripts/fuzz.sh [SECONDS]   run for SECONDS (default 600), growing the working corpus in
#                               the build directory; new inputs are kept for the next run
#   scripts/fuzz.sh --smoke     the bounded run of the test command: 50 s from the committed
#                               corpus in a throw-away directory, then every input it kept
#                               run once more with the leak check
#
# Exits non-zero when the target crashes, trips a sanitizer, leaks or hangs; the input that
# did it is left as crash-*, leak-* or timeout-* in the output directory it prints. Turn such
# an input into a regression case by copying it to fuzz/regressions/ (replayed by the
# reply_path_replay test in every build).
#
# Environment: TOLVANE_FUZZ_BUILD_DIR (default build-fuzz), TOLVANE_FUZZ_OUTPUT (where
# crash inputs and the log go; default: inside the build directory).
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
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-O1 -DTOLVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target reply_path_fuzz --parallel
fuzzer="$build/fuzz/reply_path_fuzz"

out="${TOLVANE_FUZZ_OUTPUT:-$build/fuzz-output}"
mkdir -p "$out"
if [[ -n "$smoke" ]]; then
  corpus="$(mktemp -d)"
  trap 'rm -rf "$corpus"' EXIT
else
  corpus="$build/fuzz-corpus"
  mkdir -p "$corpus"
fi
# The committed seeds and every input that once found a fault start each run.
find "$root/fuzz/corpus" "$root/fuzz/regressions" -maxdepth 1 -type f ! -name '*.md' \
  ! -name '.*' -exec cp -n -t "$corpus" {} +

export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
log="$out/fuzz.log"
echo "fuzzing for $seconds s; corpus $corpus, log $log"
status=0
# The leak check after every input halves the speed: the run goes without it, and the pass
# below looks for leaks in every input the run kept.
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$out/" "$corpus" >"$log" 2>&1 ||
  status=$?
if ((status == 0)); then
  "$fuzzer" -runs=0 -max_len=4096 -timeout=10 -detect_leaks=1 -artifact_prefix="$out/" \
    "$corpus" >>"$log" 2>&1 || status=$?
fi
grep -E "^(#[0-9]+ +(DONE|INITED)|stat::number_of_executed_units|Done [0-9]+ runs)" "$log" || true
echo "corpus: $(find "$corpus" -type f | wc -l) inputs"
if ((status != 0)); then
  echo "FAILED: the fuzz target stopped with status $status; the end of $log:"
  tail -n 60 "$log"
  find "$out" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 \
    -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | sed 's/^/input kept: /'
  exit 1
fi
echo "fuzz: no findings"
