#!/usr/bin/env bash
# Sets up, builds everything and runs every test headless, in three stages:
#   asan   a clang debug build with AddressSanitizer and UndefinedBehaviorSanitizer
#          (build-test-asan) and the whole suite; any sanitizer report fails the run, also
#          one from a program that a test starts (the tool, the board program);
#   plain  the gcc release build (build-test) and the whole suite again;
#   fuzz   the bounded fuzz run of the reply path, the protocol core and the MQTT bridge's
#          messages and configuration (scripts/fuzz.sh --smoke; its targets are built in
#          build-test-asan, or in build-test-fuzz when the asan stage is not run).
# They overlap (see below); each one's time is printed at the end.
# TOLVANE_TEST_STAGES chooses stages ("plain asan fuzz" by default), TOLVANE_TEST_JOBS how
# many tests run at once (default: two a core). Arguments go to ctest, e.g.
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

# The stages overlap where one waits and another can work. The sanitized stage goes first
# (clang builds it fastest); the plain build runs beside the sanitized stage, and the
# fuzzing beside the plain tests, at the lowest CPU priority: they take only what the
# sanitized build and the tests leave (the tests mostly wait on timers and peers), and the
# tests keep their timing.
asan_build="$build-asan"
fuzz_build="$build-fuzz"
logs="$TOLVANE_TEST_OUTPUT"
plain_pid=""
fuzz_pid=""
wants() { [[ "$stages" == *" $1 "* ]]; }

# beside NAME LOG COMMAND...: starts COMMAND in the background at the lowest priority, in a
# process group of its own (so that stopping the run stops all it started), output to LOG.
# It stays in this session: the scheduler weighs priorities only within a session.
beside() {
  local name="$1" log="$2"
  shift 2
  set -m
  nice -n 19 "$@" >"$log" 2>&1 </dev/null &
  printf -v "${name}_pid" '%s' "$!"
  set +m
}
# waited NAME: waits for what `beside` started; its status.
waited() {
  local pid_var="${1}_pid" status=0
  wait "${!pid_var}" || status=$?
  printf -v "$pid_var" '%s' ""
  return "$status"
}
stop_beside() {
  local pid
  for pid in "$plain_pid" "$fuzz_pid"; do
    [[ -n "$pid" ]] && kill -- "-$pid" 2>/dev/null || true
  done
}
trap 'stop_beside; rm -f "$summary"; rm -rf "$XDG_RUNTIME_DIR"' EXIT

# The sanitized build is clang's: its AddressSanitizer and UndefinedBehaviorSanitizer
# compile in half the time of gcc's. Each file is compiled on its own there, as in the
# README's build. When the fuzz stage runs too, the fuzz targets are built in the same tree.
# clang takes its memory from malloc: backed by transparent huge pages it compiles in a
# sixth less time (far fewer page faults and TLB misses). gcc maps its memory itself and
# gains nothing from it.
huge_malloc=(env "GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1")
configure_asan() {
  local fuzz=OFF
  wants fuzz && fuzz=ON
  # A tree configured with another compiler by an earlier version of this script starts over.
  if [[ -f "$asan_build/CMakeCache.txt" ]] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$asan_build/CMakeCache.txt"; then
    rm -rf "$asan_build"
  fi
  # The soak and benchmark drivers are no test: the plain build compiles them.
  CC=clang CXX=clang++ cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTOLVANE_SANITIZE=ON -DTOLVANE_FUZZ="$fuzz" -DTOLVANE_DRIVERS_IN_ALL=OFF -DBUILD_TESTING=ON \
    -DTOLVANE_DEBUG_INFO=-g1 "${fast_link[@]}" >/dev/null
}
# The plain build is gcc's, the compiler of the packages, in batches of files compiled as
# one (a third less CPU: each batch parses Qt's and the JSON headers once).
configure_plain() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 "${fast_link[@]}" >/dev/null
}

# The fuzz stage's command: its targets are in the sanitized tree when that stage runs too.
fuzz_dir="$fuzz_build"
wants asan && fuzz_dir="$asan_build"
fuzz_command=(env TOLVANE_FUZZ_BUILD_DIR="$fuzz_dir" TOLVANE_FUZZ_OUTPUT="$logs/fuzz"
  bash "$root/scripts/fuzz.sh" --smoke)

result=0
run_start=$SECONDS
asan_built=0
if wants asan; then
  start=$SECONDS
  echo "== asan: building the sanitized Debug build with clang in ${asan_build#"$root"/} (about 3 min on 2 cores) ..."
  configure_asan
  if wants plain; then
    plain_start=$SECONDS
    configure_plain
    echo "== plain: building the Release build in ${build#"$root"/} beside the sanitized stage (log: ${logs#"$root"/}/plain-build.log) ..."
    # One compile a core: the tests beside it keep their timing better with fewer
    # processes faulting in memory, and one compile a core keeps every core busy once it
    # runs alone.
    beside plain "$logs/plain-build.log" cmake --build "$build" --parallel "$(nproc)"
  fi
  status=0
  "${huge_malloc[@]}" cmake --build "$asan_build" --parallel || status=$?
  if ((status == 0)); then
    asan_built=1
    # Reports go to files, so that one from a program started by a test is not lost in its
    # output: any file there after the run is a failure.
    reports="$asan_build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # The checks of the build and the packages (label `build`) are the same for every build
    # type: the plain stage runs them. Arguments given to ctest choose for themselves.
    selection=("$@")
    (($# > 0)) || ! wants plain || selection=(-LE '^build$')
    echo "== asan: running the tests under the sanitizers (about 1.5 min) ..."
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
      LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
      run_ctest "$asan_build" "${selection[@]}" || status=$?
    if compgen -G "$reports/*" >/dev/null; then
      echo "FAILED: sanitizer reports:"
      for report in "$reports"/*; do
        echo "--- $report"
        cat "$report"
      done
      status=1
    fi
  fi
  ((status == 0)) || result=1
  stage_done asan $((SECONDS - start))
fi

if wants plain; then
  status=0
  if [[ -n "$plain_pid" ]]; then
    echo "== plain: waiting for the Release build ..."
    if ! waited plain; then
      status=1
      echo "FAILED: the Release build; the end of ${logs#"$root"/}/plain-build.log:"
      tail -n 60 "$logs/plain-build.log"
    fi
  else
    plain_start=$SECONDS
    echo "== plain: building the Release build with its tests in ${build#"$root"/} (about 3.5 min on 2 cores) ..."
    configure_plain
    cmake --build "$build" --parallel || status=$?
  fi
  if ((status == 0)); then
    if wants fuzz && ((asan_built)); then
      fuzz_start=$SECONDS
      echo "== fuzz: 50 s of fuzzing in all beside the plain tests (log: ${logs#"$root"/}/fuzz.log) ..."
      beside fuzz "$logs/fuzz.log" "${fuzz_command[@]}"
    fi
    echo "== plain: running the tests (about 1.5 min) ..."
    run_ctest "$build" "$@" || status=$?
  fi
  ((status == 0)) || result=1
  stage_done plain $((SECONDS - plain_start))
fi

if wants fuzz; then
  status=0
  if [[ -n "$fuzz_pid" ]]; then
    echo "== fuzz: waiting for the fuzzing ..."
    waited fuzz || status=$?
    cat "$logs/fuzz.log"
  elif wants asan && ((!asan_built)); then
    echo "FAILED: fuzz: not run, its targets are built with the sanitized build"
    status=1
  else
    fuzz_start=$SECONDS
    echo "== fuzz: 50 s of fuzzing in all (about 1.5 min, 2.5 min with its own build in ${fuzz_dir#"$root"/}) ..."
    "${fuzz_command[@]}" || status=$?
  fi
  if ((status == 0)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    result=1
  fi
  stage_done fuzz $((SECONDS - fuzz_start))
fi

overlap=""
wants asan && wants plain &&
  overlap=" (each from its start: the plain build runs beside the sanitized stage, the fuzzing beside the plain tests)"
echo "stage times$overlap:"
printf '  %s\n' "${timings[@]}"
stage_done total $((SECONDS - run_start))
echo "  ${timings[-1]}"
echo "total: $passed passed, $failed failed"
exit "$result"
