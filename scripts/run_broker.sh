#!/usr/bin/env bash
# Installs what is missing, builds and installs the Python package where the
# sources changed, and runs `python -m korvane.broker` in the foreground until
# Ctrl+C. Extra arguments are broker options (see --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/install_python.sh"
exec "$root/build/venv/bin/python" -m korvane.broker "$@"
