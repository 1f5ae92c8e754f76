#!/usr/bin/env bash
# The copy onto a Memory Stick: "ostevin-psp copy-to-stick" of the large
# sample's game folder onto a fresh FAT32 image (mounted through FUSE with
# fusefat) beside "cp -r" of the same folder followed by "sync -f" onto
# another fresh image of the same size, alternating, in the same run; then
# the copy again onto the stick that already holds it (nothing changed).
# The copy includes its checks, its flushes and the read-back of every file
# it wrote.  Goals: the copy at most 1.15 times cp + sync; the unchanged
# copy at most 0.1 times the first.
#
#   bench/bench-stick.sh BUILD_DIR [ROUNDS]
#
# Needs what the stick tests need: root, /dev/fuse, mkfs.vfat (dosfstools),
# fusefat; without them it says so and measures nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start bench-stick.sh 3 "$@"
for tool in mkfs.vfat fusefat; do
  command -v "$tool" >/dev/null || { echo "bench-stick: $tool not installed; skipped"; exit 0; }
done
if [ ! -w /dev/fuse ] || [ "$(id -u)" -ne 0 ]; then
  echo "bench-stick: needs root and /dev/fuse to mount FAT images; skipped"
  exit 0
fi

# The large sample's game folder, built once per build folder.
game="$build/bench-data/Ostevin"
if [ ! -f "$game/ostevin.dat" ] || [ ! -f "$game/EBOOT.PBP" ]; then
  data=$(bench_large_data "$build")
  echo "Building the large sample's game folder (once)..." >&2
  rm -rf "$game" "$build/bench-data/large-psp"
  "$cli" generate -y -q --no-cache "$data" "$build/bench-data/large-psp" "$game" >&2
fi
bytes=$(du -cb "$game/ostevin.dat" "$game/EBOOT.PBP" | tail -1 | cut -f1)

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-stick.XXXXXX")
daemon=
cleanup() {
  if [ -n "$daemon" ]; then umount "$work/mnt" 2>/dev/null || true; wait "$daemon" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt"
image_mb=$((bytes * 5 / 2 / 1048576 + 64))

# fresh: a new FAT32 image; mount/unmount it through fusefat.
fresh() {
  rm -f "$work/stick.img"
  truncate -s "${image_mb}M" "$work/stick.img"
  mkfs.vfat -F 32 -n STICK "$work/stick.img" >/dev/null
}
mount_stick() {
  fusefat -f -o rw+ "$work/stick.img" "$work/mnt" >/dev/null 2>&1 &
  daemon=$!
  until grep -q " $work/mnt " /proc/self/mounts; do
    kill -0 "$daemon" 2>/dev/null || { echo "fusefat did not mount" >&2; exit 1; }
    sleep 0.02
  done
}
unmount_stick() {
  umount "$work/mnt"
  wait "$daemon" || true
  daemon=
}

cp_times=() copy_times=() again_times=()
for r in $(seq 1 "$rounds"); do
  fresh
  mount_stick
  mkdir -p "$work/mnt/PSP/GAME"
  t=$(now)
  cp -r "$game" "$work/mnt/PSP/GAME/"
  sync -f "$work/mnt"
  cp_times+=("$(elapsed "$t")")
  unmount_stick

  fresh
  mount_stick
  mkdir -p "$work/mnt/PSP/GAME"
  t=$(now)
  "$cli" copy-to-stick -q "$game" "$work/mnt" >/dev/null 2>&1
  copy_times+=("$(elapsed "$t")")
  t=$(now)
  "$cli" copy-to-stick -q "$game" "$work/mnt" >/dev/null 2>&1
  again_times+=("$(elapsed "$t")")
  unmount_stick
  echo "round $r: cp -r + sync ${cp_times[-1]} s, copy-to-stick ${copy_times[-1]} s," \
    "unchanged ${again_times[-1]} s"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
cp_m=$(median "${cp_times[@]}")
copy_m=$(median "${copy_times[@]}")
again_m=$(median "${again_times[@]}")
mb=$(echo "$bytes / 1048576" | bc -l)
printf 'game folder: %.1f MB (EBOOT.PBP and ostevin.dat), FAT32 image of %d MB through fusefat\n' \
  "$mb" "$image_mb"
printf 'cp -r + sync:            %6.2f s  %6.1f MB/s\n' "$cp_m" "$(echo "$mb / $cp_m" | bc -l)"
printf 'copy-to-stick:           %6.2f s  %6.1f MB/s  %.2fx cp + sync (goal: at most 1.15x)\n' \
  "$copy_m" "$(echo "$mb / $copy_m" | bc -l)" "$(echo "$copy_m / $cp_m" | bc -l)"
printf 'copy-to-stick unchanged: %6.2f s            %.2fx the first copy (goal: at most 0.1x)\n' \
  "$again_m" "$(echo "$again_m / $copy_m" | bc -l)"
