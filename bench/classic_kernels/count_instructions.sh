#!/usr/bin/env bash
# Instructions per multiply-add of the classic micro-kernels, counted under qemu-aarch64 with the icount
# plugin: each shape runs twice, with FEW and MANY calls, and the difference of the two counts is
# divided by the extra calls and by the multiply-adds of one call, so start-up and set-up cancel out.
#
#   count_instructions.sh <nolk_classic_kernels_bench> <libicount.so> [shape ...]
# Without shapes: every fp32 GEMM kernel at depth 256 and the 3x3 row kernel, then the int8 and uint8
# kernels at depth 256 (the dot-product shapes exist only on a core with the instructions). The fp32 floor (one
# 4-lane FMLA) is 0.25 and the Tile16 target at depth 256 at most 0.28; the int8 floor with SDOT is
# 0.0625 and the SDOT Tile8x8 target at depth 256 at most 0.075.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
bench=$1
plugin=$2
shift 2
shapes=("$@")
if [[ ${#shapes[@]} -eq 0 ]]; then
  shapes=(gemm_tile16/depth256/oc64 gemm_tile16/depth256/oc256 gemm/depth256/oc64/pixels8
          gemm/depth256/oc64/pixels12 gemm/depth256/oc64/pixels15 gemm_tile1/depth256/oc64
          conv_row/3x3/ic64/pixels56
          int8_gemm_1x8/depth256 int8_gemm_2x8/depth256 int8_tile8x8/depth256 int8_window/3x3/ic64
          int8_window_zp/3x3/ic64 int8_gemm_1x8_sdot/depth256 int8_gemm_2x8_sdot/depth256
          int8_tile8x8_sdot/depth256 int8_window_sdot/3x3/ic64
          uint8_gemm_1x8/depth256 uint8_gemm_2x8/depth256 uint8_tile8x8/depth256 uint8_window/3x3/ic64
          uint8_gemm_1x8_sdot/depth256 uint8_gemm_2x8_sdot/depth256 uint8_window_sdot/3x3/ic64)
fi
FEW=1
MANY=11

# Prints "<instructions> <macs per call>" for one run.
count() {
  local out
  out=$(qemu-aarch64 -plugin "$plugin" -d plugin "$bench" --repeat "$1" "$2" 2>&1)
  echo "$(sed -n 's/.*icount: \([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/.*macs_per_call \([0-9]*\).*/\1/p' <<<"$out")"
}

printf '%-32s %s\n' shape instructions/MAC
for shape in "${shapes[@]}"; do
  read -r few macs < <(count "$shape" "$FEW")
  read -r many _ < <(count "$shape" "$MANY")
  awk -v s="$shape" -v a="$few" -v b="$many" -v m="$macs" -v n="$((MANY - FEW))" \
    'BEGIN { printf "%-32s %.4f\n", s, (b - a) / n / m }'
done
