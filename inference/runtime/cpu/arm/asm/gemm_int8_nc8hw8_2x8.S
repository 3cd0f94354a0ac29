// gemmInt8ForNC8HW8_2x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6, bias x7)
//
// Two input rows (v0, v1) sharing the weights of a packed block, 16 depth positions per step; the step's
// weights pass through v2-v5 four channels at a time. Row 0's negated partial sums of channel c are in
// v16+c, row 1's in v24+c (4 lanes each); product temporaries v6, v7.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8ForNC8HW8_2x8
        gemm_2x8_body
        gemm_2x8_finish neg=1
kernel_end gemmInt8ForNC8HW8_2x8

        .section .note.GNU-stack, "", %progbits
