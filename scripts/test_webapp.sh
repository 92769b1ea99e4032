#!/usr/bin/env bash
# The web console's tests: vitest unit tests, then the end-to-end tests in
# headless chromium against the broker program of the given build folder.
# Screenshots of every view go to <build>/webapp-screenshots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
status=0
(cd "$root/webapp" && npm test --silent) || status=$?
KORVANE_TEST_BROKER="$build/programs/korvane_broker" KORVANE_SCREENSHOT_DIR="$build/webapp-screenshots" \
  PYTHONDONTWRITEBYTECODE=1 python3 -m pytest -q -p no:cacheprovider --timeout=900 -o timeout_method=thread \
  "$root/tests/webapp" || status=$?
exit "$status"
