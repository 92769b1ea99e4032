#!/usr/bin/env bash
# Builds the korvane package (one abi3 wheel) and installs it into the
# virtual environment that scripts/setup.sh made under build/venv; prints
# nothing when the installed package is newer than every source. The wheel is
# built in the C++ build tree (build/), so the module links the objects the
# programs and the tests already compiled and only its own sources are new.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
venv="$build/venv"
stamp="$venv/.korvane-installed"
sources=("$root/src" "$root/proto" "$root/python" "$root/web" "$root/CMakeLists.txt" "$root/pyproject.toml")
existing=()
for path in "${sources[@]}"; do [ -e "$path" ] && existing+=("$path"); done
if [ -f "$stamp" ] && [ -z "$(find "${existing[@]}" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
# The package's own settings (pyproject.toml) turn the tests and benchmarks
# off, so a first run builds the module and what it links, nothing more. A
# tree that already holds them (from scripts/build.sh or scripts/test.sh)
# keeps them: the module then links the objects the tests compiled, and the
# next test run does not configure or compile again.
defines=()
for option in KORVANE_BUILD_TESTS KORVANE_BUILD_BENCH; do
  value=$(sed -n "s/^$option:BOOL=//p" "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$value" ]; then defines+=(-C "cmake.define.$option=$value"); fi
done
source "$root/scripts/ccache_env.sh"
echo "install: building and installing the korvane package"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps \
  -C build-dir="$build" "${defines[@]}" "$root"
touch "$stamp"
