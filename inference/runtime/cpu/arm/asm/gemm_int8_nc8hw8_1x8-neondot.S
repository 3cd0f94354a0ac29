// gemmInt8SdotForNC8HW8_1x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6,
//                           bias x7)
//
// The dot-product twin of gemmInt8ForNC8HW8_1x8: each channel's 16 products of a step go into its 4
// lanes (v24+c) by one SDOT; input in v0, the step's weights in v16-v23.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8SdotForNC8HW8_1x8
        gemm_1x8_dot_body
        gemm_1x8_finish neg=0
kernel_end gemmInt8SdotForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
