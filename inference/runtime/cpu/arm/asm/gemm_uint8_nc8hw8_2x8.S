// gemmUInt8ForNC8HW8_2x8(depth x0, rows x1, weights x2, dst x3, zo w4, M w5, s w6, term x7,
//                        correction0 [sp], correction1 [sp+8])
//
// Two rows of re-centred input bytes sharing the weights of a packed block of re-centred weights,
// 16 depth positions per step (gemm_2x8_body: two products per 16-bit lane that cannot wrap).
#include "uint8_nc8hw8_macros.inc"

kernel_begin gemmUInt8ForNC8HW8_2x8
        gemm_2x8_body
        gemm_u8_2x8_finish neg=1
kernel_end gemmUInt8ForNC8HW8_2x8

        .section .note.GNU-stack, "", %progbits
