#!/usr/bin/env bash
# Instructions per weight per token of the 4-bit linear paths, counted under qemu at K = N = 4096 on one
# thread, activation quantisation included. Each (path, T) runs twice, with 1 and 3 calls; start-up and
# set-up cancel out of the difference, which is divided by the 2 extra calls, by K·N and by T (layout 0
# computes only a prompt's last row, so it is counted at T = 1 only).
#
# usage: count_instructions.sh BUILD_DIR ICOUNT_PLUGIN.so [T ...]
#   BUILD_DIR holds bench/llm_kernels/nolk_llm_kernels_count; the plugin is built by the icount tool's
#   build.sh. Default T: 1 4 16 64. QEMU_CPU picks the emulated core as usual.
set -euo pipefail
build=$1
plugin=$2
shift 2
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(1 4 16 64)
program=$build/bench/llm_kernels/nolk_llm_kernels_count
K=4096
N=4096

count() {  # path T calls -> instructions, or "skipped"
  local out
  out=$(qemu-aarch64 -plugin "$plugin" -d plugin "$program" "$1" "$2" "$3" "$K" "$N" 2>&1)
  if grep -q '^skipped' <<<"$out"; then echo skipped; return; fi
  awk '/^icount:/ {print $2}' <<<"$out"
}

printf '%-36s' "path (instructions/weight/token)"
for T in "${rows[@]}"; do printf '%10s' "T=$T"; done
printf '\n'
for path in Layout2Fp32 Layout2Fp16 QuadFp16 Layout0Fp32; do
  printf '%-36s' "$path"
  for T in "${rows[@]}"; do
    if [ "$path" = Layout0Fp32 ] && [ "$T" != 1 ]; then printf '%10s' "-"; continue; fi
    one=$(count "$path" "$T" 1)
    if [ "$one" = skipped ]; then printf '%10s' "n/a"; continue; fi
    three=$(count "$path" "$T" 3)
    awk -v a="$one" -v b="$three" -v w="$((K * N * T))" 'BEGIN { printf "%10.3f", (b - a) / 2 / w }'
  done
  printf '\n'
done
