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
