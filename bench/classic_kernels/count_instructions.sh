#!/usr/bin/env bash
# Instructions per multiply-add of the classic micro-kernels and whole convolution layers, counted under
# qemu-aarch64 with the icount plugin: each shape runs twice, with FEW and MANY calls, and the difference
# of the two counts is divided by the extra calls and by the multiply-adds of one call, so start-up and
# set-up (for a layer: building the net) cancel out.
#
#   count_instructions.sh <nolk_classic_kernels_bench> <libicount.so> [shape ...]
# Without shapes: every shape but the depth-1024 and 16-channel ones (the dot-product shapes exist only on
# a core with the instructions). Each line shows the count beside the NEON floor (one 4-lane FMLA: 0.25
# for fp32; one SDOT: 0.0625 for int8 with dot product), its ratio to the floor, and the target where
# there is one ("ok" or "MISS"). A layer with a main kernel gets a second line splitting its count into
# that kernel's (counted on its own at the layer's depth) and the rest of the layer's forward.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
bench=$1
plugin=$2
shift 2
list=$(qemu-aarch64 "$bench" --list)
shapes=("$@")
if [[ ${#shapes[@]} -eq 0 ]]; then
  mapfile -t shapes < <(awk '$1 !~ /depth1024|\/ic16/ { print $1 }' <<<"$list")
fi
FEW=1
# The start-up's count moves by a few hundred instructions from run to run (with the stack's alignment),
# which 100 extra kernel calls make negligible.
MANY=101
# Idle OpenMP workers would spin and be counted with the layer's thread.
export OMP_WAIT_POLICY=passive

declare -A measured
# Instructions per multiply-add of one shape (memoised in `measured`).
per_mac() {
  local shape=$1 many=$MANY few_count macs many_count out
  [[ -n ${measured[$shape]:-} ]] && return
  # Layers are large: two extra calls are exact enough.
  [[ $shape == layer_* ]] && many=$((FEW + 2))
  out=$(qemu-aarch64 -plugin "$plugin" -d plugin "$bench" --repeat "$shape" "$FEW" 2>&1)
  few_count=$(sed -n 's/.*icount: \([0-9]*\).*/\1/p' <<<"$out")
  macs=$(sed -n 's/.*macs_per_call \([0-9]*\).*/\1/p' <<<"$out")
  out=$(qemu-aarch64 -plugin "$plugin" -d plugin "$bench" --repeat "$shape" "$many" 2>&1)
  many_count=$(sed -n 's/.*icount: \([0-9]*\).*/\1/p' <<<"$out")
  measured[$shape]=$(awk -v a="$few_count" -v b="$many_count" -v m="$macs" -v n="$((many - FEW))" \
    'BEGIN { printf "%.4f", (b - a) / n / m }')
}

printf '%-44s %9s %8s %8s %8s\n' shape instr/MAC floor x-floor target
for shape in "${shapes[@]}"; do
  read -r _ _ floor target kernel < <(awk -v s="$shape" '$1 == s' <<<"$list")
  per_mac "$shape"
  awk -v s="$shape" -v v="${measured[$shape]}" -v f="${floor:-0}" -v t="${target:-0}" 'BEGIN {
      printf "%-44s %9.4f", s, v
      if (f > 0) printf " %8.4f %7.2fx", f, v / f; else printf " %8s %8s", "-", "-"
      if (t > 0) printf " %8.4f %s\n", t, (v <= t ? "ok" : "MISS"); else printf " %8s\n", "-"
    }'
  if [[ -n ${kernel:-} && $kernel != - ]]; then
    per_mac "$kernel"
    awk -v k="$kernel" -v v="${measured[$shape]}" -v kv="${measured[$kernel]}" 'BEGIN {
        printf "  = %s %.4f + rest of the forward %.4f\n", k, kv, v - kv
      }'
  fi
done
