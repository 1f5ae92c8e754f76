#!/usr/bin/env bash
# Runs every benchmark script of this folder against the build in $1.
set -euo pipefail
build=${1:?usage: run-all.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$here"/bench-*.sh; do
  [ -e "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$build"
done
