#!/usr/bin/env bash
# The main job: builds the engine and its fixture generator, then runs the host program on the fixture.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release
qemu-aarch64 build/release/tools/nolk_main "$@"
