// gemmInt8SdotForNC8HW8_2x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6,
//                           bias x7)
//
// The dot-product twin of gemmInt8ForNC8HW8_2x8: rows in v0, v1, weights through v2-v5, row 0's partial
// sums of channel c in v16+c, row 1's in v24+c, one SDOT per row, channel and step.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8SdotForNC8HW8_2x8
        gemm_2x8_dot_body
        gemm_2x8_finish neg=0
kernel_end gemmInt8SdotForNC8HW8_2x8

        .section .note.GNU-stack, "", %progbits
