#!/usr/bin/env bash
# The main job on sample data of our own making: writes a small PC data
# folder (once), then runs the whole generate build on it.
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/demo"
cli="$build/tools/ostevin-psp"

if [ ! -f "$demo/pcdata/gfx/title/logo.png" ]; then
  rm -rf "$demo/pcdata"
  "$cli" sample-data "$demo/pcdata" --size small
fi
rm -rf "$demo/pspdata" "$demo/game"
"$cli" generate "$demo/pcdata" "$demo/pspdata" "$demo/game" --yes
"$cli" pkg verify "$demo/game/ostevin.dat"
echo
echo "The game folder is $demo/game (copy it to PSP/GAME on the Memory Stick)."
echo "The PSP data folder is $demo/pspdata (reuse it with: $cli reuse $demo/pspdata OUT)."
