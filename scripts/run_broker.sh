#!/usr/bin/env bash
# Installs what is missing, builds, and runs a broker in the foreground until
# Ctrl+C. Extra arguments are broker options (see --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/programs/korvane_broker" --no-console "$@"
