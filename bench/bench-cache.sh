#!/usr/bin/env bash
# The conversion cache on the large sample data, all in one run:
#  (a) a cold build into an empty cache beside a build with --no-cache: what
#      keeping the conversions costs (goal: at most 5% more);
#  (b) a rebuild after one PNG and one Ogg file changed, beside the cold
#      build, and beside the I/O no rebuild can avoid: reading every input
#      once, cp -r of the finished PSP data folder and cp of the package
#      (goal: within 1.5 times that I/O).
# A build makes every file it writes durable before it says it is done, so
# the I/O is timed twice: as cp leaves it (in the page cache), and flushed
# to the disk (sync -f of its file system after the copies), the like of
# what the build does.  Both ratios are printed.  Every timed step starts
# with nothing left to flush (sync -f before it), so that no step pays for
# the writes of the one before.
# Every build runs with the default number of jobs; BENCH_JOBS=N sets it.
# Each figure is the best and the median of BENCH_REPEAT runs (3), the
# builds of (a) taking turns, so that a busy machine weighs on both alike.
# The work folders are made in $TMPDIR (TMPDIR=/dev/shm leaves the disk
# out of it).
set -euo pipefail
build=${1:?usage: bench-cache.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cli=$(bench_cli "$build")
# The folder itself, not a link to it: the changed copy below is made of
# hard links, and a copied link would let the changes reach the data.
data=$(cd "$(bench_large_data "$build")" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=()
if [ -n "${BENCH_JOBS:-}" ]; then jobs=(--jobs "$BENCH_JOBS"); fi
repeat=${BENCH_REPEAT:-3}
# best|median SECONDS...: the smallest, and the median, of a list.
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Nothing of an earlier step left to write back when the next one starts.
settle() { sync -f "$work"; }

echo "Data: $data ($(du -sh "$data" | cut -f1), $(find "$data" -type f | wc -l) files)"

# generate NAME PCDATA [OPTIONS...]: one build into $work/NAME; prints seconds.
generate() {
  local name=$1 pc=$2
  shift 2
  local t
  settle
  t=$(now)
  "$cli" generate "$pc" "$work/$name/psp" "$work/$name/game" --yes "${jobs[@]}" "$@" \
    </dev/null >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; return 1; }
  elapsed "$t"
}
same() {
  cmp -s "$work/$1/game/ostevin.dat" "$work/$2/game/ostevin.dat" ||
    { echo "bench: $1 and $2 differ" >&2; exit 1; }
}

# Read the inputs once, so that no build pays for the first read from disk.
find "$data" -type f -exec cat {} + >/dev/null

t_nocache=() t_cold=()
for i in $(seq "$repeat"); do
  rm -rf "$work/nocache" "$work/cold"
  t_nocache+=("$(generate nocache "$data" --no-cache)")
  rm -rf "$work/cache"
  t_cold+=("$(generate cold "$data" --cache-dir "$work/cache")")
  same cold nocache
done

# The changed folder: links to the same inputs, but for one PNG image and
# one Ogg file drawn from another seed (the same paths, other bytes).
"$cli" sample-data "$work/other" --seed 2 >/dev/null 2>&1
cp -rl "$data" "$work/changed" 2>/dev/null || { rm -rf "$work/changed"; cp -r "$data" "$work/changed"; }
# first_shared PATTERN: the first file of the other folder, in path order,
# whose path the large data holds too.
first_shared() {
  (cd "$work/other" && find data gfx mus sfx vox -type f -name "$1" ! -path gfx/title/logo.png |
    sort) | while read -r f; do
    if [ -f "$data/$f" ] && ! cmp -s "$data/$f" "$work/other/$f"; then
      echo "$f"
      break
    fi
  done
}
png=$(first_shared '*.png')
ogg=$(first_shared '*.ogg')
[ -n "$png" ] && [ -n "$ogg" ] || { echo "bench: no shared PNG and Ogg paths" >&2; exit 1; }
for f in "$png" "$ogg"; do
  rm -f "$work/changed/$f"
  cp "$work/other/$f" "$work/changed/$f"
done
find "$work/changed" -type f -exec cat {} + >/dev/null

# Each rebuild starts from the cache the cold build left.
t_rebuild=()
for i in $(seq "$repeat"); do
  rm -rf "$work/rebuild" "$work/rebuild-cache"
  cp -r "$work/cache" "$work/rebuild-cache"
  t_rebuild+=("$(generate rebuild "$work/changed" --cache-dir "$work/rebuild-cache")")
done
from_cache=$(sed -n 's/.*converted (\([0-9,]*\) from cache).*/\1/p' "$work/rebuild.log" | tr '\n' ' ')
t_fresh=$(generate fresh "$work/changed" --no-cache)
same rebuild fresh

# The I/O a rebuild cannot avoid, timed now, in the same state of the page
# cache as the rebuild: once as cp leaves it, once flushed to the disk.
t_read=() t_copy=() t_pkg=() t_io=() t_flush=() t_io_flushed=()
for i in $(seq "$repeat"); do
  rm -rf "$work/copy-psp" "$work/copy.dat"
  settle
  t=$(now)
  find "$work/changed" -type f -exec cat {} + >/dev/null
  t_read+=("$(elapsed "$t")")
  t=$(now)
  cp -r "$work/rebuild/psp" "$work/copy-psp"
  t_copy+=("$(elapsed "$t")")
  t=$(now)
  cp "$work/rebuild/game/ostevin.dat" "$work/copy.dat"
  t_pkg+=("$(elapsed "$t")")
  t=$(now)
  sync -f "$work/copy.dat"
  t_flush+=("$(elapsed "$t")")
  t_io+=("$(echo "${t_read[-1]} + ${t_copy[-1]} + ${t_pkg[-1]}" | bc -l)")
  t_io_flushed+=("$(echo "${t_io[-1]} + ${t_flush[-1]}" | bc -l)")
done

printf '\n%-48s %9s %9s\n' "seconds ($repeat runs)" "best" "median"
row() {
  local name=$1
  shift
  printf '%-48s %9.2f %9.2f\n' "$name" "$(best "$@")" "$(median "$@")"
}
row "no cache (--no-cache)" "${t_nocache[@]}"
row "cold, empty cache" "${t_cold[@]}"
row "rebuild, 1 PNG + 1 Ogg changed" "${t_rebuild[@]}"
row "the same folder, --no-cache (check, 1 run)" "$t_fresh"
row "I/O: read every input once" "${t_read[@]}"
row "I/O: cp -r of the PSP data folder" "${t_copy[@]}"
row "I/O: cp of the package" "${t_pkg[@]}"
row "I/O: sync -f after the copies" "${t_flush[@]}"
row "I/O a rebuild cannot avoid, unflushed" "${t_io[@]}"
row "I/O a rebuild cannot avoid, flushed" "${t_io_flushed[@]}"
echo "(rebuild: $from_cache from cache, PNG then Ogg; work folders in $(dirname "$work"))"
printf '\n%-48s %9s %9s %8s\n' "ratio" "best" "median" "goal"
ratio() {
  local name=$1 goal=$2 a=$3 b=$4
  printf '%-48s %9.3f %9.3f %8s\n' "$name" "$(echo "$(best $a) / $(best $b)" | bc -l)" \
    "$(echo "$(median $a) / $(median $b)" | bc -l)" "$goal"
}
ratio "(a) cold / no cache" "<= 1.05" "${t_cold[*]}" "${t_nocache[*]}"
ratio "(b) rebuild / cold" "-" "${t_rebuild[*]}" "${t_cold[*]}"
ratio "(b) rebuild / I/O, both flushed" "<= 1.5" "${t_rebuild[*]}" "${t_io_flushed[*]}"
ratio "(b) rebuild / I/O unflushed (cp not flushed)" "-" "${t_rebuild[*]}" "${t_io[*]}"
