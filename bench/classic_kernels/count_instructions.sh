#!/usr/bin/env bash
# Instructions per multiply-add of the classic micro-kernels and whole convolution layers, counted under
# qemu-aarch64 with the icount plugin: each shape runs twice, with FEW and MANY calls, and the difference
# of the two counts is divided by the extra calls and by the multiply-adds of one call, so start-up and
# set-up (for a layer: building the net) cancel out.
#
#   count_instructions.sh <nolk_classic_kernels_bench> <libicount.so> [shape ...]
# Without shapes: every kernel at depth 256 (3x3 windows at 64 channels) and every layer; the
# dot-product shapes exist only on a core with the instructions. Each line shows the count beside the
# NEON floor (one 4-lane FMLA: 0.25 for fp32; one SDOT: 0.0625 for int8 with dot product), its ratio to
# the floor, and the target where there is one ("ok" or "MISS").
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
bench=$1
plugin=$2
shift 2
list=$(qemu-aarch64 "$bench" --list)
shapes=("$@")
if [[ ${#shapes[@]} -eq 0 ]]; then
  mapfile -t shapes < <(awk '$1 ~ /depth256$|\/3x3\/ic64|^layer_/ { print $1 }' <<<"$list")
fi
FEW=1
# Idle OpenMP workers would spin and be counted with the layer's thread.
export OMP_WAIT_POLICY=passive
MANY=${MANY:-11}

# Prints "<instructions> <macs per call>" for one run.
count() {
  local out
  out=$(qemu-aarch64 -plugin "$plugin" -d plugin "$bench" --repeat "$1" "$2" 2>&1)
  echo "$(sed -n 's/.*icount: \([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/.*macs_per_call \([0-9]*\).*/\1/p' <<<"$out")"
}

printf '%-44s %9s %8s %8s %8s\n' shape instr/MAC floor x-floor target
for shape in "${shapes[@]}"; do
  read -r _ _ floor target < <(awk -v s="$shape" '$1 == s' <<<"$list")
  # Layers are large: one extra call is exact enough.
  many=$MANY
  [[ $shape == layer_* ]] && many=$((FEW + 2))
  read -r few macs < <(count "$shape" "$FEW")
  read -r more _ < <(count "$shape" "$many")
  awk -v s="$shape" -v a="$few" -v b="$more" -v m="$macs" -v n="$((many - FEW))" -v f="${floor:-0}" \
    -v t="${target:-0}" 'BEGIN {
      v = (b - a) / n / m
      printf "%-44s %9.4f", s, v
      if (f > 0) printf " %8.4f %7.2fx", f, v / f; else printf " %8s %8s", "-", "-"
      if (t > 0) printf " %8.4f %s\n", t, (v <= t ? "ok" : "MISS"); else printf " %8s\n", "-"
    }'
done
