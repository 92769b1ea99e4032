#!/usr/bin/env bash
# Installs what building and running the Python package needs when it is
# missing, builds and installs the package where the sources changed (in a
# new build tree: the module and what it links, no tests or benchmarks), and
# runs `python -m korvane.broker` in the foreground until Ctrl+C. Extra
# arguments are broker options (see --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" package
bash "$root/scripts/install_python.sh"
exec "$root/build/venv/bin/python" -m korvane.broker "$@"
