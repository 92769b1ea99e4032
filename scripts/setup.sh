#!/usr/bin/env bash
# Installs what korvane needs to build and test, only when it is missing.
set -euo pipefail

DEB_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libzmq3-dev cppzmq-dev
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev
)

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
PY_PACKAGES=(websockets:websockets pyzmq:zmq pytest:pytest pytest-timeout:pytest_timeout)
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
