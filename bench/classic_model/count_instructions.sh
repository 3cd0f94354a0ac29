#!/usr/bin/env bash
# Instructions of whole classic networks, counted under qemu-aarch64 with the icount plugin on one
# thread: each network runs with 1 and with 3 forwards, and the difference of the two counts over the 2
# extra forwards is one forward's instructions (building the net and start-up cancel out), printed beside
# the forward's direct multiply-adds (from the layers' shapes) and the instructions per multiply-add.
#
#   count_instructions.sh BUILD_DIR ICOUNT_PLUGIN.so [NETWORK/VARIANT ...]
# BUILD_DIR holds bench/classic_model/nolk_classic_model_count; without networks, every network of the
# benchmark's list. QEMU_CPU picks the emulated core as usual (cortex-a53 for the plain 8-bit kernels).
set -euo pipefail
if [[ $# -lt 2 ]]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
program=$1/bench/classic_model/nolk_classic_model_count
plugin=$2
shift 2
nets=("$@")
[[ ${#nets[@]} -gt 0 ]] || mapfile -t nets < <(qemu-aarch64 "$program" --list)
# Idle OpenMP workers would spin and be counted with the net's thread.
export OMP_WAIT_POLICY=passive OMP_NUM_THREADS=1

count() {  # network forwards -> "instructions direct_macs"
  local out
  out=$(qemu-aarch64 -plugin "$plugin" -d plugin "$program" "$1" "$2" 2>&1) || { echo "$out" >&2; exit 1; }
  echo "$(sed -n 's/.*icount: \([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/^direct_macs \([0-9]*\)/\1/p' <<<"$out")"
}

printf '%-24s %16s %16s %10s\n' network instr/forward direct_MACs instr/MAC
for net in "${nets[@]}"; do
  read -r one macs < <(count "$net" 1)
  read -r three _ < <(count "$net" 3)
  awk -v n="$net" -v a="$one" -v b="$three" -v m="$macs" 'BEGIN {
      f = (b - a) / 2
      printf "%-24s %16.0f %16d", n, f, m
      if (m > 0) printf " %10.3f\n", f / m; else printf " %10s\n", "-"
    }'
done
