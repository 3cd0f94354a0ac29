// gemmUInt8SdotForNC8HW8_2x8(depth x0, rows x1, weights x2, dst x3, zo w4, M w5, s w6, term x7,
//                            correction0 [sp], correction1 [sp+8])
//
// The dot-product twin of gemmUInt8ForNC8HW8_2x8: rows in v0, v1, weights through v2-v5, row 0's partial
// sums of channel c in v16+c, row 1's in v24+c, one SDOT per row, channel and step.
#include "uint8_nc8hw8_macros.inc"

kernel_begin gemmUInt8SdotForNC8HW8_2x8
        gemm_2x8_dot_body
        gemm_u8_2x8_finish neg=0
kernel_end gemmUInt8SdotForNC8HW8_2x8

        .section .note.GNU-stack, "", %progbits
