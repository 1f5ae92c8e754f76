#!/usr/bin/env bash
# The generate build on the large sample data, on one thread, beside the same
# conversions done with standard tools one process at a time: ImageMagick's
# convert per image (halved, 256 colours, no dithering: like for like with
# our texture step), oggdec piped into lame per Ogg file, cp for the rest.
# Ours runs with --no-cache: every file is converted, every time.
set -euo pipefail
build=${1:?usage: bench-generate.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cli=$(bench_cli "$build")
convert=$(bench_convert)
data=$(bench_large_data "$build")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Data: $data ($(du -sh "$data" | cut -f1), $(find "$data" -type f | wc -l) files)"

# Ours, one thread.
/usr/bin/time -f "%e %M" -o "$work/time" \
  "$cli" generate "$data" "$work/psp" "$work/game" --jobs 1 --yes --no-cache </dev/null 2>"$work/log" >/dev/null
read -r our_total our_rss <"$work/time"
# The summary's lines end in "(SECONDS s)".
class_seconds() { sed -n "s/.*$1.*(\([0-9.]*\) s).*/\1/p" "$work/log"; }
png_s=$(class_seconds 'PNG images converted')
ogg_s=$(class_seconds 'Ogg files converted')
cp_s=$(class_seconds 'files copied')
pkg_s=$(sed -n 's/.*package and EBOOT.PBP \([0-9.]*\) s.*/\1/p' "$work/log")

# Standard tools, one process at a time.
mkdir -p "$work/std"
cd "$data"
t=$(now)
find data gfx mus scripts sfx vox -type f -iname '*.png' -print0 |
  while IFS= read -r -d '' f; do
    mkdir -p "$work/std/$(dirname "$f")"
    # shellcheck disable=SC2086  # the settings are several words
    MAGICK_THREAD_LIMIT=1 "$convert" "$f" $bench_convert_args "PNG8:$work/std/$f.out.png"
  done
std_png=$(elapsed "$t")
t=$(now)
find data gfx mus scripts sfx vox -type f -iname '*.ogg' -print0 |
  while IFS= read -r -d '' f; do
    mkdir -p "$work/std/$(dirname "$f")"
    oggdec -Q -o - "$f" | lame --silent -V 2 -q 1 --noreplaygain - "$work/std/$f.mp3"
  done
std_ogg=$(elapsed "$t")
t=$(now)
find data gfx mus scripts sfx vox -type f ! -iname '*.png' ! -iname '*.ogg' ! -iname '*.lua' -print0 |
  while IFS= read -r -d '' f; do
    mkdir -p "$work/std/$(dirname "$f")"
    cp "$f" "$work/std/$f"
  done
std_cp=$(elapsed "$t")
cd - >/dev/null

printf '\n%-10s %12s %16s %8s\n' class "ours (s)" "standard (s)" ratio
row() { printf '%-10s %12.2f %16.2f %8.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"; }
row PNG "$png_s" "$std_png"
row Ogg "$ogg_s" "$std_ogg"
row copies "$cp_s" "$std_cp"
printf '%-10s %12.2f %16s\n' package "$pkg_s" "-"
std_total=$(echo "$std_png + $std_ogg + $std_cp" | bc -l)
row total "$our_total" "$std_total"
echo "(ratio = standard / ours: above 1 means we are faster; ours peaked at $((our_rss / 1024)) MB)"
echo "Standard tools: $convert IN.png $bench_convert_args PNG8:OUT.png (no dithering, as ours);"
echo "oggdec -Q -o - IN.ogg | lame --silent -V 2 -q 1 --noreplaygain - OUT.mp3; cp"
