#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites with
# ctest, then the module's Python suites with pytest against the installed
# package (the gateway's suite under tests/python/ws_gateway runs in ctest,
# against the broker program), then the web console's stage: its unit tests
# (vitest) and its end-to-end tests in headless chromium against the broker
# program. Before them all, the check that every include of src/ points below
# its room. All run; the script fails when any failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
bash "$root/scripts/setup.sh"
python3 "$root/scripts/check_includes.py" || status=$?
bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/install_python.sh"
# The suites wait far more than they compute (brokers, time-outs, peers on
# loopback), so they run more at once than there are cores; every test takes
# its ports from the system, so none shares a port with another.
jobs=$(nproc)
((jobs >= 4)) || jobs=4
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" || status=$?
# The steady-stream tests run after the others, one at a time: beside the
# whole suite on a busy machine their threads wait longer than the bus's room
# for a stream of 10,000 messages a second holds.
(cd "$root" && "$root/build/venv/bin/python" -m pytest -q -n "$jobs" -m "not alone" "$root/tests/python" \
  --ignore="$root/tests/python/ws_gateway") || status=$?
(cd "$root" && "$root/build/venv/bin/python" -m pytest -q -m alone "$root/tests/python" \
  --ignore="$root/tests/python/ws_gateway") || status=$?
bash "$root/scripts/test_webapp.sh" "$root/build" || status=$?
exit "$status"
