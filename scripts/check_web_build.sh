#!/usr/bin/env bash
# Rebuilds web/ from webapp/ with the locked Node packages and fails when the
# result differs from what is committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root/webapp" && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
if [ -n "$(git -C "$root" status --porcelain -- web)" ]; then
  echo "ci: web/ differs from a rebuild of webapp/; run 'npm run build' in webapp/ and commit web/" >&2
  git -C "$root" status --short -- web >&2
  exit 1
fi
