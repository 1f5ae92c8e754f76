#!/usr/bin/env bash
# Renders the window's pages and a running and a finished build into
# docs/window-*.png, on a display of its own (Xvfb).  Builds nothing: takes
# the build folder (with the window-helper target built) as its argument.
# The build it shows uses the folder /tmp/ostevin-screenshots, whose path
# shows in the pictures, and removes it at the end.
#   scripts/screenshots.sh build
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "Usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
helper="$1/tests/window-helper"
if [ ! -x "$helper" ]; then
  echo "$helper not found: build the target window-helper first" >&2
  exit 1
fi

# A private display, so that nothing else on screen shows in the pictures.
"$root/scripts/with-xvfb.sh" "$helper" --screenshots "$root/docs"
# Smaller files, the same pixels, when optipng is installed (it is not
# needed: the pictures are whole without it).
if command -v optipng >/dev/null; then
  optipng -quiet -o7 -strip all "$root"/docs/window-*.png
fi
