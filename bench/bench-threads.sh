#!/usr/bin/env bash
# The generate build on the large sample data with 1, 2, 4, 8 and all threads:
# times, speedups and peak memory, the limit that the longest single file
# sets, and the standard-tools pipeline run in parallel over all cores
# (images without dithering, as ours: see bench_convert_args in common.sh).
# Ours runs with --no-cache: every file is converted, every time.
set -euo pipefail
build=${1:?usage: bench-threads.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cli=$(bench_cli "$build")
convert=$(bench_convert)
data=$(bench_large_data "$build")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

echo "Data: $data ($(du -sh "$data" | cut -f1), $(find "$data" -type f | wc -l) files); $cores cores"
printf '\n%-8s %10s %9s %12s %10s\n' threads "time (s)" speedup "per thread" "peak MB"
base=""
longest=""
for j in 1 2 4 8 "$cores"; do
  rm -rf "$work/psp" "$work/game"
  /usr/bin/time -f "%e %M" -o "$work/time" \
    "$cli" generate "$data" "$work/psp" "$work/game" --jobs "$j" --yes --no-cache </dev/null 2>"$work/log" >/dev/null
  read -r secs rss <"$work/time"
  [ -n "$base" ] || base=$secs
  [ -n "$longest" ] || longest=$(awk '/longest single file/ {print $(NF-1)}' "$work/log")
  sp=$(echo "$base / $secs" | bc -l)
  printf '%-8s %10.2f %9.2f %12.2f %10d\n' "$j" "$secs" "$sp" "$(echo "$sp / $j" | bc -l)" $((rss / 1024))
done
echo "Longest single file: ${longest} s, so no thread count can beat $(echo "$base / $longest" | bc -l | xargs printf '%.1f')x"

# Standard tools over all cores.
cd "$data"
t=$(now)
find data gfx mus scripts sfx vox -type f -iname '*.png' -print0 |
  xargs -0 -P "$cores" -I{} sh -c 'mkdir -p "$0/$(dirname "$3")"; MAGICK_THREAD_LIMIT=1 "$1" "$3" $2 "PNG8:$0/$3.out.png"' "$work/std" "$convert" "$bench_convert_args" {}
find data gfx mus scripts sfx vox -type f -iname '*.ogg' -print0 |
  xargs -0 -P "$cores" -I{} sh -c 'mkdir -p "$0/$(dirname "$1")"; oggdec -Q -o - "$1" | lame --silent -V 2 -q 1 --noreplaygain - "$0/$1.mp3"' "$work/std" {}
find data gfx mus scripts sfx vox -type f ! -iname '*.png' ! -iname '*.ogg' ! -iname '*.lua' -print0 |
  xargs -0 -P "$cores" -I{} sh -c 'mkdir -p "$0/$(dirname "$1")"; cp "$1" "$0/$1"' "$work/std" {}
std=$(elapsed "$t")
cd - >/dev/null
printf '\nStandard tools with xargs -P %s: %.2f s (ours with %s threads: %.2f s, ratio %.2f)\n' \
  "$cores" "$std" "$cores" "$secs" "$(echo "$std / $secs" | bc -l)"
echo "(images: $convert IN.png $bench_convert_args PNG8:OUT.png, no dithering, as ours)"
