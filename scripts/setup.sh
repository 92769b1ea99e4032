#!/usr/bin/env bash
# Installs what korvane needs to build and test, only when it is missing:
# Debian packages, and a Python virtual environment under build/venv (seeing
# the interpreter's own packages) with what the package build and the Python
# tests need. With the argument "package" only what building and running the
# Python package needs (scripts/run_broker.sh): no test framework, benchmark
# library, browser or Node packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}

DEB_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libzmq3-dev cppzmq-dev
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler libfmt-dev
  python3 python3-dev python3-venv
)
if [ "$mode" != package ]; then
  DEB_PACKAGES+=(libgtest-dev libgmock-dev libbenchmark-dev nodejs chromium fonts-wqy-microhei)
fi

missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Python packages of the end-to-end tests (a WebSocket client and ZeroMQ for
# the bus peers), installed with pip only when missing.
PY_PACKAGES=(websockets:websockets pyzmq:zmq pytest:pytest pytest-timeout:pytest_timeout playwright:playwright.sync_api)
[ "$mode" != package ] || PY_PACKAGES=()
missing_py=()
for entry in "${PY_PACKAGES[@]}"; do
  if ! python3 -c "import ${entry#*:}" 2>/dev/null; then missing_py+=("${entry%%:*}"); fi
done
if ((${#missing_py[@]})); then
  echo "setup: installing Python packages ${missing_py[*]}"
  if ! python3 -m pip --version >/dev/null 2>&1; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq python3-pip
  fi
  # A distribution's own Python may refuse plain installs (PEP 668).
  python3 -m pip install --quiet "${missing_py[@]}" 2>/dev/null ||
    python3 -m pip install --quiet --break-system-packages "${missing_py[@]}"
fi

# The package build and the module's tests run in a virtual environment that
# sees the interpreter's packages: module name and the PyPI package for it.
VENV_PACKAGES=(scikit_build_core:scikit-build-core)
if [ "$mode" != package ]; then
  VENV_PACKAGES+=(pytest:pytest pytest_timeout:pytest-timeout xdist:pytest-xdist zmq:pyzmq)
fi

venv="$root/build/venv"
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: making the Python environment $venv"
  python3 -m venv --system-site-packages "$venv"
fi
py_missing=()
for entry in "${VENV_PACKAGES[@]}"; do
  if ! "$venv/bin/python" -c "import ${entry%%:*}" 2>/dev/null; then
    py_missing+=("${entry#*:}")
  fi
done
if ((${#py_missing[@]})); then
  echo "setup: installing ${py_missing[*]}"
  "$venv/bin/python" -m pip install --quiet "${py_missing[@]}"
fi

[ "$mode" != package ] || exit 0

# The web console's Node packages, from the lock file, when missing or older
# than it. Debian's nodejs comes without npm on some machines.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq npm
fi
webapp="$root/webapp"
if [ ! -f "$webapp/node_modules/.package-lock.json" ] ||
   [ "$webapp/package-lock.json" -nt "$webapp/node_modules/.package-lock.json" ]; then
  echo "setup: installing the web console's Node packages"
  (cd "$webapp" && npm ci --no-audit --no-fund --loglevel=error)
fi
