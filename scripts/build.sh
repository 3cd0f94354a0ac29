#!/usr/bin/env bash
# usage: scripts/build.sh DIR [cmake options...] — configures (once) and builds the cross build in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake "$@" >/dev/null
fi
cmake --build "$dir" -j"$(nproc)"
