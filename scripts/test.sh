#!/usr/bin/env bash
# Builds and runs every test: the release build on the default emulated core and on a core without the
# FP16-arithmetic and dot-product extensions, then the sanitizer build. Each phase prints its wall and CPU
# time, and a summary closes the run, so a slow phase shows where CI's time goes.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
summary=()

# phase NAME COMMAND...: runs the command and records its wall time and the CPU time of its processes.
phase() {
  local name=$1 start=$SECONDS before
  shift
  read_cpu; before=$cpu
  "$@"
  read_cpu
  summary+=("$(printf '%-18s %6d s wall %7d s CPU' "$name" $((SECONDS - start)) $((cpu - before)))")
  echo "phase ${summary[-1]}"
}
# Sets cpu to the user plus system seconds of this shell's finished children. `times` must run in this
# shell (a command substitution's subshell has no children), so it writes to a file.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
read_cpu() {
  times > "$times_file"
  cpu=$(tail -n 1 "$times_file" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' | awk '{ printf "%d", $1*60 + $2 + $3*60 + $4 }')
}

phase setup bash scripts/setup.sh
# No debug information in these builds: the tests do not need it and it is a quarter of the build.
phase "release build" bash scripts/build.sh build/release -DNOLK_DEBUG_INFO=OFF
# Every test has a time limit, so that a hang fails CI with the test's name: the programs' own
# (cmake/nolk.cmake), and this one for the few entries that set none.
limit=(--timeout 900)
# qemu-user keeps a record of every guest page in small tables on its own heap; a sanitizer build's shadow
# reservation makes each test process fill some 400 MB of them before main, a second of CPU per process.
# On large pages the emulator does that in half the time. The tested programs do not see the setting.
# Idle OpenMP workers spin before they sleep, and emulated spinning costs as much CPU as work: told to
# sleep at once, the release tests take a quarter to a third less CPU time (the threaded decoder test two
# thirds less wall time), with the same results. The tested programs see this setting.
emulator=(env GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=4194304
          QEMU_UNSET_ENV=GLIBC_TUNABLES OMP_WAIT_POLICY=passive)
# The fuzz tests (label "fuzz") are left to the sanitizer pass, where a stray read or write, or a double
# release, on a refusal's path is reported. The walks over failed allocations (label "fault") walk every
# point of every call, which the release tree runs several times faster than the sanitizer tree: they
# run in the first pass only.
phase "release tests" "${emulator[@]}" ctest --test-dir build/release -j"$jobs" --output-on-failure "${limit[@]}" -LE fuzz
phase "cortex-a53 tests" "${emulator[@]}" QEMU_CPU=cortex-a53 \
  ctest --test-dir build/release -j"$jobs" --output-on-failure "${limit[@]}" -LE 'fuzz|fault'

# LeakSanitizer cannot stop the world under qemu-user, so leaks are left to ownership by smart pointers;
# ASan still reports overflows, use-after-free and double frees.
phase "sanitizer build" bash scripts/build.sh build/asan -DNOLK_SANITIZE=ON -DNOLK_DEBUG_INFO=OFF
phase "sanitizer tests" "${emulator[@]}" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --output-on-failure "${limit[@]}" -LE fault

printf '\nTime by phase (%d cores):\n' "$jobs"
printf '  %s\n' "${summary[@]}"
