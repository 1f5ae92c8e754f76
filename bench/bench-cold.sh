#!/usr/bin/env bash
# A cold generate build of a game-sized folder on 2, 4, 8 and all cores, each
# core count pinned with taskset, in one run and side by side:
#   cold      ours with an empty conversion cache (what a new user gets);
#   no-cache  ours with --no-cache;
#   floor     the least any build can take: the CPU time of the converters'
#             decode and encode calls over all files divided by the cores,
#             or the longest single file's, whichever is more (measured from
#             the trace of a one-thread build in the same run);
#   standard  the standard tools run in parallel over the same cores:
#             ImageMagick's convert (halved with Catrom, 256 colours, no
#             dithering, as ours) per image and oggdec | lame -V 2 -q 1 per
#             Ogg file, cp for the rest, with xargs -P.
# The ratios: no-cache / floor, cold / floor and cold / no-cache (lower is
# better), standard / cold and standard / no-cache (above 1: we are
# faster).  Each of our builds is traced (--trace), and
# bench/trace-report.py gives its idle core-seconds and the serial tail
# after its last conversion.  A second table breaks each core count's
# --no-cache builds down against the floor's work (trace-report.py
# --reference): the core-seconds beyond that work, by what held them and
# when (idle cores before the first conversion, while the conversions start,
# at their end; the tail after the last one; the workers' work outside the
# converters, the main thread's, the other threads'; the converters' own CPU
# beyond the one-thread build's, and their time off a CPU).
#
#   bench-cold.sh BUILD_DIR [PCDATA]
#
# PCDATA defaults to the large sample data (bench/common.sh).  BENCH_CORES
# sets the core counts ("2 4 8 all").  BENCH_RUNS (default 3) runs each
# core count's three builds that many times, one after the other; a row
# shows the median of each figure and the ratios of the medians, and a
# second row the spread (least to most) of the seconds.  The machine's load
# is printed before each core count: on a shared machine compare the
# ratios, not the seconds.
set -euo pipefail
build=$(cd "${1:?usage: bench-cold.sh BUILD_DIR [PCDATA]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cli=$(bench_cli "$build")

missing=()
for tool in taskset python3 oggdec lame bc xargs; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
convert=$(bench_convert 2>/dev/null) || missing+=(convert)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench-cold: missing: ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  exit 1
fi
data=$(cd "${2:-$(bench_large_data "$build")}" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
report="$here/trace-report.py"

# The CPUs this process may use, in order; a run on n cores takes the first n.
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
all=${#cpus[@]}
cpu_list() { local IFS=,; echo "${cpus[*]:0:$1}"; }

echo "Data: $data ($(du -sh "$data" | cut -f1), $(find "$data" -type f | wc -l) files); $all cores"

# ours NAME CORES [OPTIONS...]: a generate build pinned to CORES, traced;
# prints its seconds.
ours() {
  local name=$1 n=$2
  shift 2
  rm -rf "$work/psp" "$work/game" "$work/cache"
  local t
  t=$(now)
  taskset -c "$(cpu_list "$n")" "$cli" generate "$data" "$work/psp" "$work/game" --yes \
    --trace "$work/$name.json" "$@" </dev/null >/dev/null 2>"$work/$name.log" || {
    cat "$work/$name.log" >&2
    exit 1
  }
  elapsed "$t"
}

# standard CORES: the standard tools over every file of the folder; prints
# its seconds.
standard() {
  local n=$1
  rm -rf "$work/std"
  mkdir -p "$work/std"
  (cd "$data" && find . -type d -print0) | (cd "$work/std" && xargs -0 mkdir -p)
  local t
  t=$(now)
  (cd "$data" && find . -type f ! -iname '*.lua' -print0) |
    taskset -c "$(cpu_list "$n")" xargs -0 -P "$n" -n 1 sh -c '
      f=$3
      case $f in
        *.[pP][nN][gG]) MAGICK_THREAD_LIMIT=1 "$0" "$f" $1 "PNG8:$2/$f.png" ;;
        *.[oO][gG][gG]) oggdec -Q -o - "$f" | lame --silent -V 2 -q 1 --noreplaygain - "$2/$f.mp3" ;;
        *) cp "$f" "$2/$f" ;;
      esac' "$convert" "$bench_convert_args" "$work/std"
  elapsed "$t"
}
# Run from the data folder, so that the paths the tools see are relative.
cd "$data"

echo "Load before the one-thread reference: $(cut -d' ' -f1-3 /proc/loadavg)"
ref=$(ours reference 1 --no-cache --jobs 1)
read -r _ _ cpu_sum cpu_longest < <("$report" --values "$work/reference.json")
printf 'One thread, --no-cache: %.2f s; the conversions took %.2f s of CPU, the longest %.2f s\n' \
  "$ref" "$cpu_sum" "$cpu_longest"

# median VALUES...: the middle value (the mean of the two middle ones).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2}'; }
# spread VALUES...: "least-most".
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}'; }
ratio() { echo "$1 / $2" | bc -l; }

read -r -a counts <<<"${BENCH_CORES:-2 4 8 all}"
runs=${BENCH_RUNS:-3}
rows=() breakdown=()
for c in "${counts[@]}"; do
  n=$c
  [ "$n" = all ] && n=$all
  [ "$n" -le "$all" ] || continue
  load=$(cut -d' ' -f1 /proc/loadavg)
  nocache=() cold=() std=() nc_idle=() nc_tail=() cold_idle=() cold_tail=() parts=()
  for ((r = 0; r < runs; r++)); do
    nocache+=("$(ours nocache "$n" --no-cache)")
    cold+=("$(ours cold "$n" --cache-dir "$work/cache")")
    std+=("$(standard "$n")")
    read -r i t _ _ < <("$report" --values --cores "$n" "$work/nocache.json")
    nc_idle+=("$i") nc_tail+=("$t")
    parts+=("$("$report" --breakdown-values --cores "$n" --reference "$work/reference.json" \
      "$work/nocache.json")")
    read -r i t _ _ < <("$report" --values --cores "$n" "$work/cold.json")
    cold_idle+=("$i") cold_tail+=("$t")
  done
  floor=$(echo "m = $cpu_sum / $n; if ($cpu_longest > m) m = $cpu_longest; m" | bc -l)
  mc=$(median "${cold[@]}") mn=$(median "${nocache[@]}") ms=$(median "${std[@]}")
  rows+=("$(printf '%-5s %6s %8.2f %8.2f %8.2f %8.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.1f %6.2f %7.1f %6.2f' \
    "$n" "$load" "$mc" "$mn" "$floor" "$ms" \
    "$(ratio "$mn" "$floor")" "$(ratio "$mc" "$floor")" "$(ratio "$mc" "$mn")" \
    "$(ratio "$ms" "$mc")" "$(ratio "$ms" "$mn")" \
    "$(median "${nc_idle[@]}")" "$(median "${nc_tail[@]}")" \
    "$(median "${cold_idle[@]}")" "$(median "${cold_tail[@]}")")")
  rows+=("$(printf '%-5s %6s %8s %8s %8s %8s   spread of %d runs; idle-nc %s, idle-c %s' \
    "" "" "$(spread "${cold[@]}")" "$(spread "${nocache[@]}")" "" "$(spread "${std[@]}")" \
    "$runs" "$(spread "${nc_idle[@]}")" "$(spread "${cold_idle[@]}")")")
  breakdown+=("$(printf '%s\n' "${parts[@]}" | python3 "$here/breakdown-row.py" "$n" "$load")")
done

echo
printf '%-5s %6s %8s %8s %8s %8s %7s %7s %7s %7s %7s %7s %6s %7s %6s\n' \
  cores load "cold" "no-cache" floor standard "nc/fl" "cold/fl" "cold/nc" "std/cold" \
  "std/nc" "idle-nc" "tail" "idle-c" "tail"
printf '%s\n' "${rows[@]}"
echo "(seconds, medians of $runs runs; load: the 1-minute load average before the row; idle:"
echo " core-seconds no thread of ours used; tail: seconds after the last conversion, from each"
echo " build's trace)"
echo
echo "Where the --no-cache builds' core-seconds beyond the floor's work went (medians of $runs runs):"
python3 "$here/breakdown-row.py" --header
printf '%s\n' "${breakdown[@]}"
python3 "$here/breakdown-row.py" --legend
echo
echo "Standard tools: $convert IN.png $bench_convert_args PNG8:OUT.png;"
echo "oggdec -Q -o - IN.ogg | lame --silent -V 2 -q 1 --noreplaygain - OUT.mp3; cp; xargs -P CORES"
