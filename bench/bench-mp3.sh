#!/usr/bin/env bash
# The Ogg Vorbis to MP3 converter (ostevin-psp ogg2mp3) beside the standard
# pipeline with the same encoder settings, oggdec piped into lame, on the
# same generated files in the same run.  Figures: seconds of audio converted
# per CPU second (user + system, both pipeline processes counted; best of
# three runs) and the ratio ours / pipeline (above 1: ours is faster).  Also
# checks that both give the same bytes.
set -euo pipefail
build=${1:?usage: bench-mp3.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cli=$(bench_cli "$build")
gen="$build/bench/mp3_bench"
for tool in "$cli" "$gen"; do
  [ -x "$tool" ] || { echo "bench-mp3: $tool not built" >&2; exit 1; }
done
for tool in oggdec lame; do
  command -v "$tool" >/dev/null || { echo "bench-mp3: $tool not installed (vorbis-tools, lame)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=3

# name channels rate seconds
files=(
  "stereo-44100 2 44100 180"
  "mono-44100 1 44100 120"
  "mono-22050 1 22050 120"
)

# cpu_seconds COMMAND...: the least user + system time of $runs runs.
cpu_seconds() {
  local best="" t
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%U %S" -o "$work/time" "$@" </dev/null >/dev/null 2>"$work/err" ||
      { cat "$work/err" >&2; exit 1; }
    t=$(awk '{print $1 + $2}' "$work/time")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

printf '%-14s %8s %8s %11s %11s %13s %13s %7s %5s\n' file "audio s" "ogg KB" "ours cpu s" \
  "pipe cpu s" "ours audio/s" "pipe audio/s" ratio same
sum_audio=0 sum_ours=0 sum_pipe=0
for entry in "${files[@]}"; do
  read -r name ch rate secs <<<"$entry"
  "$gen" make-ogg "$work/$name.ogg" "$ch" "$rate" "$secs"
  ours=$(cpu_seconds "$cli" ogg2mp3 -f "$work/$name.ogg" "$work/$name.ours.mp3")
  pipe=$(cpu_seconds sh -c 'oggdec -Q -o - "$1" | lame --silent -V 2 -q 1 --noreplaygain - "$2"' \
    sh "$work/$name.ogg" "$work/$name.ref.mp3")
  same=no
  cmp -s "$work/$name.ours.mp3" "$work/$name.ref.mp3" && same=yes
  printf '%-14s %8d %8d %11.2f %11.2f %13.1f %13.1f %7.3f %5s\n' "$name" "$secs" \
    $(($(stat -c %s "$work/$name.ogg") / 1024)) "$ours" "$pipe" \
    "$(echo "$secs / $ours" | bc -l)" "$(echo "$secs / $pipe" | bc -l)" \
    "$(echo "$pipe / $ours" | bc -l)" "$same"
  sum_audio=$((sum_audio + secs))
  sum_ours=$(echo "$sum_ours + $ours" | bc -l)
  sum_pipe=$(echo "$sum_pipe + $pipe" | bc -l)
done
printf '\nAudio seconds per CPU second: ours %.1f, oggdec | lame %.1f; ratio ours / pipeline %.3f\n' \
  "$(echo "$sum_audio / $sum_ours" | bc -l)" "$(echo "$sum_audio / $sum_pipe" | bc -l)" \
  "$(echo "$sum_pipe / $sum_ours" | bc -l)"
