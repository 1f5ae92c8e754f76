#!/usr/bin/env bash
# Runs COMMAND on an X server of its own (Xvfb), never on the user's own
# display, and stops the server after it; the command's exit status is
# this script's.  Used by ./run for the window tests, by
# scripts/screenshots.sh, and by the window test that drives the program
# from outside (its PrivateDisplay in tests/support/window-harness.cpp), so
# that nothing else on screen gets in the way.
#   scripts/with-xvfb.sh COMMAND [ARGS...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "Usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
# Xvfb picks a free display itself and writes its number to a pipe.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xpid=$!
trap 'kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true' EXIT
n=""
read -r -t 20 n <"$fifo" || true
rm -f "$fifo"
if [ -z "$n" ]; then
  echo "$(basename "$0"): Xvfb did not start" >&2
  exit 1
fi
rc=0
DISPLAY=":$n" "$@" || rc=$?
exit $rc
