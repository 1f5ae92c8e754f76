# Shared by the benchmark scripts: the large sample data, made once per build
# folder, and a stopwatch.
bench_cli() { echo "$1/tools/ostevin-psp"; }

# bench_large_data BUILD: prints the path of the large sample data folder.
bench_large_data() {
  local data="$1/bench-data/large"
  if [ ! -f "$data/gfx/title/logo.png" ]; then
    rm -rf "$data"
    mkdir -p "$1/bench-data"
    echo "Writing the large sample data (once)..." >&2
    "$(bench_cli "$1")" sample-data "$data" --size large >&2
  fi
  echo "$data"
}

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
