#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark,
# when it is missing. Safe to run again: installed packages are left alone.
set -euo pipefail

packages=(
  # build
  g++ clang cmake make pkg-config
  libgtk2.0-dev libpng-dev zlib1g-dev libvorbis-dev libogg-dev libmp3lame-dev libssl-dev
  # tests
  googletest libgtest-dev libmpg123-dev libjson-glib-dev xvfb xauth xdotool x11-utils
  # the Memory Stick tests: FAT32 images, mounted through FUSE, read with mtools
  dosfstools fusefat mtools
  # the installation: manual pages, validators, the Debian package
  help2man man-db desktop-file-utils appstream dpkg-dev file lintian
  # reference tools the tests and benchmarks compare against
  lame vorbis-tools imagemagick bc time python3
  clang-format
  # fuzzing: libFuzzer comes with clang's runtime libraries
  libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
