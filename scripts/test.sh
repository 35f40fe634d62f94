#!/usr/bin/env bash
# Sets up, builds everything and runs every test headless, in three stages:
#   plain  the release build (build-test) and the whole test suite;
#   asan   a debug build with AddressSanitizer and UndefinedBehaviorSanitizer (build-test-asan)
#          and the whole suite again; any sanitizer report fails the run, also one from a
#          program that a test starts (the tool, the board program);
#   fuzz   the bounded fuzz run of the reply path, the protocol core and the MQTT bridge's
#          messages and configuration (scripts/fuzz.sh --smoke, build-test-fuzz).
# TOLVANE_TEST_STAGES chooses stages ("plain asan fuzz" by default), TOLVANE_TEST_JOBS how
# many tests run at once (default: twice the number of cores). Arguments go to ctest, e.g.
# `-L unit` for the in-process tests only.
# Exits non-zero when any test fails.
#
# The caller's desktop does not reach the tests: no display, no session bus and a runtime
# directory of the run's own. Tests that need an X server or a D-Bus session start their own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$root/build-test}"
stages=" ${TOLVANE_TEST_STAGES:-plain asan fuzz} "
"$root/scripts/setup.sh" test
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_TYPE DBUS_SESSION_BUS_ADDRESS XAUTHORITY
export QT_QPA_PLATFORM=offscreen
export TOLVANE_TEST_OUTPUT="${TOLVANE_TEST_OUTPUT:-$root/test-output}"
mkdir -p "$TOLVANE_TEST_OUTPUT"

jobs="${TOLVANE_TEST_JOBS:-$((2 * $(nproc)))}"
# lld links the test programs in a fraction of the default linker's time (setup.sh test
# installs it).
fast_link=()
command -v ld.lld >/dev/null && fast_link=(-DTOLVANE_LINKER=lld)
passed=0
failed=0
timings=()
summary="$(mktemp)"
XDG_RUNTIME_DIR="$(mktemp -d)"
export XDG_RUNTIME_DIR
trap 'rm -f "$summary"; rm -rf "$XDG_RUNTIME_DIR"' EXIT

# Runs ctest in the given build directory and adds its counts to the totals.
run_ctest() {
  local dir="$1"
  shift
  local status=0
  # Most tests wait on timers and peers rather than on the CPU (the suite keeps the cores
  # less than half busy one test a core): run twice as many at once as there are cores;
  # tests that must not overlap hold a RESOURCE_LOCK (tests/CMakeLists.txt). A filter that
  # selects no test is a mistake, not a pass.
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs" "$@") | tee "$summary" || status=$?
  local line
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$summary" | tail -n 1)"
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  return "$status"
}

stage_done() {
  timings+=("$(printf '%-6s %3d min %02d s' "$1" $(($2 / 60)) $(($2 % 60)))")
}

result=0
if [[ "$stages" == *" plain "* ]]; then
  start=$SECONDS
  echo "== plain: building the Release build with its tests in ${build#"$root"/} (about 4 min on 2 cores) ..."
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    "${fast_link[@]}" >/dev/null
  cmake --build "$build" --parallel
  echo "== plain: running the tests (about 1 min) ..."
  run_ctest "$build" "$@" || result=1
  stage_done plain $((SECONDS - start))
fi

if [[ "$stages" == *" asan "* ]]; then
  start=$SECONDS
  asan_build="$build-asan"
  echo "== asan: building the sanitized Debug build in ${asan_build#"$root"/} (about 4.5 min) ..."
  # The soak and benchmark drivers are no test: the plain stage has compiled them.
  cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON \
    -DTOLVANE_DRIVERS_IN_ALL=OFF -DBUILD_TESTING=ON -DTOLVANE_DEBUG_INFO=-g1 "${fast_link[@]}" >/dev/null
  cmake --build "$asan_build" --parallel
  # Reports go to files, so that one from a program started by a test is not lost in its
  # output: any file there after the run is a failure.
  reports="$asan_build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  echo "== asan: running the tests again under the sanitizers (about 2 min) ..."
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    run_ctest "$asan_build" "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "FAILED: sanitizer reports:"
    for report in "$reports"/*; do
      echo "--- $report"
      cat "$report"
    done
    status=1
  fi
  ((status == 0)) || result=1
  stage_done asan $((SECONDS - start))
fi

if [[ "$stages" == *" fuzz "* ]]; then
  start=$SECONDS
  echo "== fuzz: building the four fuzz targets with clang in ${build#"$root"/}-fuzz, then 50 s of fuzzing in all (about 2.5 min) ..."
  if TOLVANE_FUZZ_BUILD_DIR="$build-fuzz" TOLVANE_FUZZ_OUTPUT="$TOLVANE_TEST_OUTPUT/fuzz" \
    bash "$root/scripts/fuzz.sh" --smoke; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    result=1
  fi
  stage_done fuzz $((SECONDS - start))
fi

echo "stage times:"
printf '  %s\n' "${timings[@]}"
echo "total: $passed passed, $failed failed"
exit "$result"
