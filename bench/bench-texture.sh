#!/usr/bin/env bash
# The texture conversion (decode, halve, palette, mapping, swizzle) on made-up
# images beside ImageMagick's convert on the same files, both on one thread,
# in the same run.  See bench/texture_bench.cpp for the figures.
set -euo pipefail
build=${1:?usage: bench-texture.sh BUILD_DIR}
bench="$build/bench/texture_bench"
[ -x "$bench" ] || { echo "bench-texture: $bench not built" >&2; exit 1; }
. "$(dirname "$0")/common.sh"
convert=$(bench_convert)
"$bench" --runs 5 --convert "$convert"
