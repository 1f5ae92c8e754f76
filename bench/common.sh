# Shared by the benchmark scripts: the large sample data, made once per build
# folder, and a stopwatch.
bench_cli() { echo "$1/tools/ostevin-psp"; }

# bench_start SCRIPT DEFAULT_ROUNDS "$@": the start of a benchmark taking
# BUILD_DIR [ROUNDS]: sets build, rounds and cli (the built ostevin-psp),
# or ends the script saying what is missing.
bench_start() {
  local script=$1 default_rounds=$2
  shift 2
  [ $# -ge 1 ] && [ -n "$1" ] || { echo "usage: $script BUILD_DIR [ROUNDS]" >&2; exit 1; }
  build=$1
  rounds=${2:-$default_rounds}
  cli=$(bench_cli "$build")
  [ -x "$cli" ] || { echo "no $cli: build the ostevin-psp target first" >&2; exit 1; }
}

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

# ImageMagick's convert: the packaged program when there is one, else the
# first on PATH.
bench_convert() {
  if [ -x /usr/bin/convert ]; then
    echo /usr/bin/convert
  else
    command -v convert || { echo "bench: ImageMagick's convert not installed" >&2; return 1; }
  fi
}

# The standard tools' form of our texture step, as bench/texture_bench.cpp
# runs it: halve with Catmull-Rom, 256 colours, each texel mapped to its
# nearest palette colour (+dither) as our quantizer does.  ImageMagick's
# default, Floyd-Steinberg dithering, is slower and is not what we do.
bench_convert_args='-filter Catrom -resize 50% +dither -colors 256'
