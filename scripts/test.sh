#!/usr/bin/env bash
# Builds and runs every test: the release build on the default emulated core and on a core without the
# FP16-arithmetic and dot-product extensions, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# The fuzz tests (label "fuzz") are left to the sanitizer pass, where a stray read or write is reported.
bash scripts/build.sh build/release
ctest --test-dir build/release -j"$jobs" --output-on-failure -LE fuzz
QEMU_CPU=cortex-a53 ctest --test-dir build/release -j"$jobs" --output-on-failure -LE fuzz

# LeakSanitizer cannot stop the world under qemu-user, so leaks are left to ownership by smart pointers;
# ASan still reports overflows, use-after-free and double frees.
bash scripts/build.sh build/asan -DNOLK_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --output-on-failure
