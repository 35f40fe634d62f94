#!/usr/bin/env bash
# The boards page in headless Chromium (Selenium), against the web test server's
# boards in memory, then against tolvane-mqtt on simulated boards. Skipped (77) when
# Chromium, its driver or Selenium is missing (scripts/setup.sh test installs them). Screenshots in $TOLVANE_TEST_OUTPUT/web_page_test.
#
#   web_page_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
for need in /usr/bin/chromium /usr/bin/chromedriver; do
  [[ -x "$need" ]] || { echo "skipped: $need missing (scripts/setup.sh test)"; exit 77; }
done
/usr/bin/python3 -c "import selenium" 2>/dev/null || { echo "skipped: python3-selenium missing"; exit 77; }
output="${TOLVANE_TEST_OUTPUT:-$build/test-output}/web_page_test"
mkdir -p "$output"
# Chromium's profile and caches stay out of the user's home.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
/usr/bin/python3 "$here/web_page_driver.py" "$build/tests/tolvane-web-test-server" "$output"
# The same checks against the daemon itself, on simulated boards.
/usr/bin/python3 "$here/web_page_driver.py" --daemon "$build/mqtt/tolvane-mqtt" "$build/board/tolvane-board" "$output"
