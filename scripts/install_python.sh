#!/usr/bin/env bash
# Builds the korvane package (one abi3 wheel) and installs it into the
# virtual environment that scripts/setup.sh made under build/venv; prints
# nothing when the installed package is newer than every source. The build
# directory under build/python is kept, so a rebuild compiles only what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/build/venv"
stamp="$venv/.korvane-installed"
sources=("$root/src" "$root/proto" "$root/python" "$root/web" "$root/CMakeLists.txt" "$root/pyproject.toml")
existing=()
for path in "${sources[@]}"; do [ -e "$path" ] && existing+=("$path"); done
if [ -f "$stamp" ] && [ -z "$(find "${existing[@]}" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
echo "install: building and installing the korvane package"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps "$root"
touch "$stamp"
