#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (address and undefined-behaviour
# sanitizers), makes their seed corpora and runs them all, several at once.
#
#   fuzz/run-fuzzers.sh [SECONDS] [HARNESS...]
#
# SECONDS is each harness's running time (default 60).  The corpora grow in
# build-fuzz/corpus/HARNESS and stay there for the next run; the seeds come
# from make-seeds (the tests' fixtures) and the conformance sets
# (OSTEVIN_TESTDATA, default ../shared/testdata), which are copied into the
# build folder only.  Crashes, leaks and hangs are written to
# build-fuzz/artifacts/HARNESS (emptied at the start of each run); any of
# them fails the run.  At most
# FUZZ_JOBS harnesses run at once (default: the number of processors, at
# most 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(png texfile package eboot ogg)
cpus=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$((cpus < 5 ? cpus : 5))}
build=$root/build-fuzz
testdata=${OSTEVIN_TESTDATA:-$root/../shared/testdata}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOSTEVIN_FUZZ=ON -DOSTEVIN_SANITIZE=address,undefined -DOSTEVIN_TESTS_ONLY=ON \
  -DOSTEVIN_WERROR=ON >/dev/null
cmake --build "$build" -j "$cpus" --target fuzzers

# Seeds: the fixtures, then the conformance files (the PNG harness takes a
# leading byte that chooses the image's path).
seeds=$build/seeds
rm -rf "$seeds"
"$build/fuzz/make-seeds" "$seeds"
if [ -d "$testdata" ]; then
  for f in "$testdata"/pngsuite/*.png "$testdata"/png-bad/*.png; do
    [ -f "$f" ] && { printf '\001'; cat "$f"; } >"$seeds/png/conformance-$(basename "$f")"
  done
  for f in "$testdata"/ogg/*.ogg; do
    [ -f "$f" ] && cp "$f" "$seeds/ogg/conformance-$(basename "$f")"
  done
else
  echo "run-fuzzers: conformance data not found at $testdata; seeds from the fixtures only" >&2
fi

max_len() {
  case $1 in
    png) echo 65536 ;;      # the conformance images and a little room
    texfile) echo 65536 ;;  # plain files; the compact form reaches 2 MiB files
    ogg) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

run_one() {
  local h=$1
  # Findings of an earlier run are not this run's.
  rm -rf "$build/artifacts/$h"
  mkdir -p "$build/corpus/$h" "$build/artifacts/$h" "$build/logs"
  cp -n "$seeds/$h"/* "$build/corpus/$h/" 2>/dev/null || true
  # -close_fd_mask=3: the commands' own output is dropped, libFuzzer's
  # reports are not.
  (cd "$build/artifacts/$h" &&
    LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0 \
    "$build/fuzz/fuzz-$h" "$build/corpus/$h" -max_total_time="$seconds" \
      -max_len="$(max_len "$h")" -timeout=60 -rss_limit_mb=2560 -close_fd_mask=3 \
      -artifact_prefix="$build/artifacts/$h/" -print_final_stats=1) \
    >"$build/logs/$h.log" 2>&1
}

echo "run-fuzzers: ${#harnesses[@]} harnesses for ${seconds}s each, $jobs at once"
pids=()
names=()
status=0
for h in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$h" &
  pids+=($!)
  names+=("$h")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "run-fuzzers: fuzz-${names[$i]} stopped with a finding; see $build/logs/${names[$i]}.log" >&2
    status=1
  fi
done

for h in "${harnesses[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$h.log" | grep -o '[0-9]*$' || echo "?")
  found=$(find "$build/artifacts/$h" -type f | wc -l)
  printf 'run-fuzzers: fuzz-%-8s %12s runs, corpus %5s inputs, %s findings\n' "$h" "$runs" \
    "$(find "$build/corpus/$h" -type f | wc -l)" "$found"
  if [ "$found" -gt 0 ]; then
    find "$build/artifacts/$h" -type f | sed 's/^/run-fuzzers:   /'
    status=1
  fi
done
exit $status
