#!/usr/bin/env bash
# The main jobs: builds the engine and its fixture generators, writes the small decoder's files and runs
# the host program on them, then writes the tiny classic classifier and runs it (top classes and per-layer
# times). Extra arguments go to the LLM host program: [decode steps] [prompt ids...] [--log-level 0..5]
# (the engine's own log, held back by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p build/release
build_log=build/release/run_build.log
echo "building build/release (output in $build_log)"
if ! bash scripts/build.sh build/release >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  exit 1
fi
fixture_dir=build/release/fixture
mkdir -p "$fixture_dir"
qemu-aarch64 build/release/tools/llm_fixture_gen/llm_fixture_gen "$fixture_dir/decoder.pb" "$fixture_dir/decoder.bin"
qemu-aarch64 build/release/tools/nolk_main "$fixture_dir/decoder.pb" "$fixture_dir/decoder.bin" "$@"
echo
qemu-aarch64 build/release/tools/classic_fixture_gen/classic_fixture_gen "$fixture_dir"
qemu-aarch64 build/release/tools/classic_main "$fixture_dir/tiny_cnn.lite"
