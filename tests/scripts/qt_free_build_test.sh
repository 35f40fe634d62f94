#!/usr/bin/env bash
# The build without the window, on a machine without Qt: this source tree configured
# with Qt hidden from CMake (CMAKE_DISABLE_FIND_PACKAGE_Qt6) into a folder of its own.
#   - without TOLVANE_WINDOW: one line says the window is left out, and the configuration
#     goes on with tolvanectl, tolvane-board, tolvane-mqtt and their tests (and no test
#     that needs the window; the check that every test source is registered holds);
#   - TOLVANE_WINDOW=OFF does not look for Qt at all, and configures without the tests
#     (and GoogleTest) as the README's build for a host without a desktop does;
#   - TOLVANE_WINDOW=ON without Qt stops.
# Every link is checked against the targets of that build (CMAKE_LINK_LIBRARIES_ONLY_TARGETS):
# a Qt-free library that names a window library or a Qt one fails here. Nothing is
# compiled: the Qt-free targets are the same in both builds, and the test command's
# builds compile them.
#
#   qt_free_build_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: qt_free_build_test.sh BUILD_DIR}" && pwd)"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

# The given build's generator and compiler, so that nothing new is looked for.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
common=(-G "$(cached CMAKE_GENERATOR)" -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)"
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCMAKE_LINK_LIBRARIES_ONLY_TARGETS=ON)

# configure NAME ARG...: configures into $work/NAME, its output in $work/NAME.log.
configure() {
  local name="$1"
  shift
  cmake -S "$source_dir" -B "$work/$name" "${common[@]}" "$@" >"$work/$name.log" 2>&1
}

configure auto -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=TRUE ||
  { cat "$work/auto.log"; fail "no configuration without Qt"; }
if grep -q 'CMake Warning' "$work/auto.log"; then cat "$work/auto.log"; fail "warnings without Qt"; fi
window_lines="$(grep -c 'window' "$work/auto.log" || true)"
((window_lines == 1)) || { cat "$work/auto.log"; fail "$window_lines lines about the window, not one"; }
echo "without Qt: $(grep 'window' "$work/auto.log")"

targets="$(cd "$work/auto" && cmake --build . --target help)"
for program in tolvanectl tolvane-board tolvane-mqtt; do
  grep -Eq "(^|[/ ])$program(:| |$)" <<<"$targets" || fail "no target $program without Qt"
done
if grep -Eq '(^|[/ ])tolvane(:| |$)' <<<"$targets"; then fail "the window is a target without Qt"; fi

# The tests of the Qt-free programs, none that needs the window.
(cd "$work/auto" && ctest -N) | sed -n 's/^ *Test *#[0-9]*: //p' >"$work/tests"
for name in frame_test ctl_unit_test ctl_e2e_test board_test board_client_test mqtt_e2e_test package_test; do
  grep -qx "$name" "$work/tests" || fail "the test $name is missing without Qt"
done
window_tests="$(cd "$work/auto" && ctest -N -L window | sed -n 's/^ *Test *#[0-9]*: //p')"
[[ -z "$window_tests" ]] || fail "window tests registered without Qt: $window_tests"
if [[ -f "$build/CTestTestfile.cmake" ]]; then
  (cd "$build" && ctest -N) | sed -n 's/^ *Test *#[0-9]*: //p' >"$work/all-tests"
  unknown="$(grep -vxFf "$work/all-tests" "$work/tests" || true)"
  [[ -z "$unknown" ]] || fail "tests only in the build without Qt: $unknown"
fi
echo "without Qt: $(wc -l <"$work/tests") tests"

# The README's build for a host without a desktop: no tests, so no GoogleTest either.
configure off -DTOLVANE_WINDOW=OFF -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE ||
  { cat "$work/off.log"; fail "no configuration with TOLVANE_WINDOW=OFF and without tests"; }
if grep -q '^Qt6_DIR:' "$work/off/CMakeCache.txt"; then fail "TOLVANE_WINDOW=OFF looked for Qt"; fi
targets="$(cd "$work/off" && cmake --build . --target help)"
for program in tolvanectl tolvane-board tolvane-mqtt; do
  grep -Eq "(^|[/ ])$program(:| |$)" <<<"$targets" || fail "no target $program with TOLVANE_WINDOW=OFF"
done

if configure on -DTOLVANE_WINDOW=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=TRUE; then
  fail "TOLVANE_WINDOW=ON configured without Qt"
fi
grep -q 'Qt6' "$work/on.log" || { cat "$work/on.log"; fail "TOLVANE_WINDOW=ON without Qt does not name Qt"; }
echo ok
