#!/usr/bin/env bash
# Builds korvane into the given build directory (default: build). The build
# directory is configured only when it is new or when configure options are
# given (the extra arguments, passed to cmake's configure step); otherwise
# ninja re-runs cmake by itself when a CMakeLists.txt changed, so a second run
# on an unchanged tree compiles nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$root/build"}
source "$root/scripts/ccache_env.sh"
shift || true
if [ ! -f "$build_dir/build.ninja" ] || [ "$#" -gt 0 ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)"
