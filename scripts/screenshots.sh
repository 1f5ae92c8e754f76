#!/usr/bin/env bash
# Renders the window's pages and a running and a finished build into
# docs/window-*.png, on a display of its own (Xvfb).  Builds nothing: takes
# the build folder (with tests/test-window built) as its argument.
#   scripts/screenshots.sh build
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "Usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
helper="$1/tests/test-window"
if [ ! -x "$helper" ]; then
  echo "$helper not found: build the target test-window first" >&2
  exit 1
fi

# A private display, so that nothing else on screen shows in the pictures.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null &
xpid=$!
trap 'kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true' EXIT
read -r -t 10 -u "$fd" display || { echo "Xvfb did not start" >&2; exit 1; }

DISPLAY=":$display" "$helper" --screenshots "$root/docs"
