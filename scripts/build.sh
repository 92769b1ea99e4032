#!/usr/bin/env bash
# Builds korvane, with its tests and benchmarks, into the given build
# directory (default: build). The extra arguments are cmake configure
# options; KORVANE_BUILD_TESTS and KORVANE_BUILD_BENCH are ON unless given,
# also in a tree that scripts/run_broker.sh configured for the Python package
# alone, whose objects are then reused. The directory is configured only when
# it is new or when its cache does not hold every option already; otherwise
# ninja re-runs cmake by itself when a CMakeLists.txt changed, so a second
# run on an unchanged tree compiles nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$root/build"}
source "$root/scripts/ccache_env.sh"
shift || true

given() {
  local option
  for option in "${@:2}"; do [[ $option == "-D$1"[:=]* ]] && return 0; done
  return 1
}
options=("$@")
for name in KORVANE_BUILD_TESTS KORVANE_BUILD_BENCH; do
  given "$name" "$@" || options+=("-D$name=ON")
done

# True when the cache holds every option (-DNAME=VALUE or -DNAME:TYPE=VALUE)
# with that value; any other kind of option asks for a configure.
cache_holds() {
  local option name value
  for option in "$@"; do
    [[ $option =~ ^-D([A-Za-z0-9_]+)(:[A-Z]+)?=(.*)$ ]] || return 1
    name=${BASH_REMATCH[1]}
    value=${BASH_REMATCH[3]}
    [ "$(sed -n "s/^$name:[A-Z]*=//p" "$build_dir/CMakeCache.txt")" = "$value" ] || return 1
  done
}

if [ ! -f "$build_dir/build.ninja" ] || ! cache_holds "${options[@]}"; then
  cmake -S "$root" -B "$build_dir" -G Ninja "${options[@]}" >/dev/null
fi
cmake --build "$build_dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
