#!/usr/bin/env bash
# Installs what is missing, builds, and runs a broker.
set -euo pipefail
echo "korvane: the broker program does not exist yet; only the libraries and their tests are built." >&2
exit 1
