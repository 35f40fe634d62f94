#!/usr/bin/env bash
# The Debian packages of one commit are the same bytes whenever they are made: cpack
# runs twice on the given build, some seconds apart, and each package of the second
# run must equal the first's. Every time stamp inside (the ar members, the control and
# data archives' entries) is the last commit's time, which cpack takes as
# SOURCE_DATE_EPOCH (packaging/cpack_time.cmake). Outside a git checkout only the
# two runs are compared.
#
#   package_reproducible_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: package_reproducible_test.sh BUILD_DIR}" && pwd)"
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
for program in cpack dpkg-deb ar tar cmp; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup.sh test installs it)"; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

# The caller's SOURCE_DATE_EPOCH would win over the commit's: not here.
make_packages() {
  (cd "$build" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$work/$1") >"$work/$1.log" 2>&1 ||
    { cat "$work/$1.log"; fail "cpack did not build the packages"; }
}
make_packages first
# The ar and tar headers count seconds: a second run in the same second would hide them.
sleep 2
make_packages second

expected_time=""
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  expected_time="$(git -C "$source_dir" log -1 --format=%ct)"
fi
shopt -s nullglob
packages=("$work"/first/*.deb)
((${#packages[@]})) || fail "cpack made no package"
for first in "${packages[@]}"; do
  name="$(basename "$first")"
  second="$work/second/$name"
  [[ -f "$second" ]] || fail "the second run made no $name"
  if ! cmp -s "$first" "$second"; then
    # Which part differs, to start looking.
    for member in $(ar t "$first"); do
      cmp -s <(ar p "$first" "$member") <(ar p "$second" "$member") || echo "$name: $member differs"
    done
    fail "$name differs between two builds of one commit"
  fi
  if [[ -n "$expected_time" ]]; then
    # Every entry of the control and data archives (ar's own dates: the two runs
    # above, seconds apart, gave the same bytes).
    times="$(dpkg-deb --ctrl-tarfile "$first" | tar -tv --full-time --utc | awk '{print $4 "T" $5}')"
    times+=$'\n'"$(dpkg-deb --fsys-tarfile "$first" | tar -tv --full-time --utc | awk '{print $4 "T" $5}')"
    wanted="$(date -u -d "@$expected_time" +%Y-%m-%dT%H:%M:%S)"
    stray="$(grep -v -x -e "$wanted" <<<"$times" | sort -u | head -n 3 | paste -sd ' ' || true)"
    [[ -z "$stray" ]] || fail "$name holds times other than the last commit's ($wanted): $stray"
  fi
  echo "$name: the same in both builds"
done
[[ -n "$expected_time" ]] && echo "every time stamp is the last commit's: $(date -u -d "@$expected_time")"
echo ok
