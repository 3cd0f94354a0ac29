// gemmUInt8SdotForNC8HW8_1x8(depth x0, rows x1, weights x2, dst x3, zo w4, M w5, s w6, term x7,
//                            correction [sp])
//
// The dot-product twin of gemmUInt8ForNC8HW8_1x8: one SDOT per channel and step into v24+c.
#include "uint8_nc8hw8_macros.inc"

kernel_begin gemmUInt8SdotForNC8HW8_1x8
        gemm_1x8_dot_body
        gemm_u8_1x8_finish neg=0
kernel_end gemmUInt8SdotForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
