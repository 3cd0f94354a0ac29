#!/usr/bin/env bash
# The main job: builds the engine and its fixture generator, writes the small decoder's files, then runs
# the host program on them. Extra arguments go to the host program: [decode steps] [prompt ids...].
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release
fixture_dir=build/release/fixture
mkdir -p "$fixture_dir"
qemu-aarch64 build/release/tools/llm_fixture_gen/llm_fixture_gen "$fixture_dir/decoder.pb" "$fixture_dir/decoder.bin"
qemu-aarch64 build/release/tools/nolk_main "$fixture_dir/decoder.pb" "$fixture_dir/decoder.bin" "$@"
