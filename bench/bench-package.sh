#!/usr/bin/env bash
# Packing speed: "ostevin-psp reuse" on a PSP data folder of 3,000 files and
# some 370 MB beside "cp -r" of the same folder, measured in the same run on
# the same file system, alternating, with warm caches (nothing is dropped).
# Goal: packing costs no more than 1.5 times the copy.  The reuse build
# flushes the package to the disk before it renames it; cp does not, so
# the copy is also timed with a flush of its file system after it (sync -f),
# and both ratios are printed.
#
#   bench/bench-package.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start bench-package.sh 5 "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/pspdata"

# The folder: a PSP data folder with small, medium and large files in the
# six subfolders, sizes from a fixed seed, contents sliced from random bytes
# (so nothing is sparse or trivially compressible on disk).
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/blob"
blob_size=$((16 * 1024 * 1024))
mkdir -p "$src"/{data,gfx,mus,scripts,sfx,vox}
printf 5 >"$src/data-version.txt"
head -c 9000 "$work/blob" >"$src/ICON0.PNG"
RANDOM=1234
dirs=(data gfx/title gfx/chars gfx/maps mus sfx vox/en vox/jp scripts)
files=0
bytes=0
make_file() { # path size
  local skip=$(((RANDOM * 32768 + RANDOM) % (blob_size - $2 + 1)))
  dd if="$work/blob" of="$1" bs=1M iflag=skip_bytes,count_bytes skip="$skip" count="$2" \
    status=none
  files=$((files + 1))
  bytes=$((bytes + $2))
}
for i in $(seq 1 3000); do
  d=${dirs[$((RANDOM % ${#dirs[@]}))]}
  mkdir -p "$src/$d"
  r=$((RANDOM % 100))
  if [ $r -lt 79 ]; then
    size=$((RANDOM % 24000))                                # small: up to 24 KB
  elif [ $r -lt 98 ]; then
    size=$((100000 + (RANDOM * 32768 + RANDOM) % 400000))   # medium: 0.1-0.5 MB
  else
    size=$((2000000 + (RANDOM * 32768 + RANDOM) % 3000000)) # large: 2-5 MB
  fi
  ext=bin
  case $d in gfx*) ext=tex ;; mus | sfx | vox*) ext=mp3 ;; esac
  [ $((i % 50)) -eq 0 ] && size=0 # some zero-length placeholders
  make_file "$src/$d/f$i.$ext" "$size"
done
# Fill up to the floor of 300 MB if the draw fell short.
n=0
while [ $bytes -lt $((300 * 1024 * 1024)) ]; do
  n=$((n + 1))
  make_file "$src/mus/extra$n.mp3" 4000000
done
rm -f "$work/blob"
sync
echo "Folder: $files files, $((bytes / 1024 / 1024)) MB"

pack_times=()
copy_times=()
flushed_times=()
run_pack() {
  rm -rf "$work/game"
  sync
  local t0 t1
  t0=$(now)
  "$cli" reuse --yes "$src" "$work/game" </dev/null >/dev/null 2>"$work/reuse.log" ||
    { cat "$work/reuse.log" >&2; exit 1; }
  t1=$(now)
  pack_times+=("$(echo "$t1 - $t0" | bc -l)")
}
run_copy() {
  rm -rf "$work/copy"
  sync
  local t0 t1
  t0=$(now)
  cp -r "$src" "$work/copy"
  t1=$(now)
  copy_times+=("$(echo "$t1 - $t0" | bc -l)")
  sync -f "$work/copy"
  flushed_times+=("$(echo "$(now) - $t0" | bc -l)")
}

# One untimed round of each warms the caches; then alternate.
run_pack
run_copy
pack_times=()
copy_times=()
flushed_times=()
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    run_pack
    run_copy
  else
    run_copy
    run_pack
  fi
done

"$cli" pkg verify "$work/game/ostevin.dat" >/dev/null ||
  { echo "the package does not verify" >&2; exit 1; }

stats() { # prints "best median" of its arguments
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f\n", v[1], m }'
}
read -r pack_best pack_median < <(stats "${pack_times[@]}")
read -r copy_best copy_median < <(stats "${copy_times[@]}")
read -r flushed_best flushed_median < <(stats "${flushed_times[@]}")
pkg_mb=$(($(stat -c %s "$work/game/ostevin.dat") / 1024 / 1024))
echo "Rounds: $rounds (alternating, warm caches)"
printf '  reuse (package %d MB + EBOOT.PBP): best %6.3f s  median %6.3f s   runs: %s\n' \
  "$pkg_mb" "$pack_best" "$pack_median" "${pack_times[*]}"
printf '  cp -r:                             best %6.3f s  median %6.3f s   runs: %s\n' \
  "$copy_best" "$copy_median" "${copy_times[*]}"
printf '  cp -r, then sync -f:               best %6.3f s  median %6.3f s   runs: %s\n' \
  "$flushed_best" "$flushed_median" "${flushed_times[*]}"
printf 'Ratio reuse / cp -r flushed: best %.2f  median %.2f  (goal: at most 1.50)\n' \
  "$(echo "$pack_best / $flushed_best" | bc -l)" "$(echo "$pack_median / $flushed_median" | bc -l)"
printf 'Ratio reuse / cp -r unflushed: best %.2f  median %.2f\n' \
  "$(echo "$pack_best / $copy_best" | bc -l)" "$(echo "$pack_median / $copy_median" | bc -l)"
