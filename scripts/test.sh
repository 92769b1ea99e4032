#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites with
# ctest, then the module's Python suites with pytest against the installed
# package (the gateway's suite under tests/python/ws_gateway runs in ctest,
# against the broker program). Both run; the script fails when either failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/install_python.sh"
status=0
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)" || status=$?
(cd "$root" && "$root/build/venv/bin/python" -m pytest -q "$root/tests/python" \
  --ignore="$root/tests/python/ws_gateway") || status=$?
exit "$status"
