// gemmUInt8ForNC8HW8_1x8(depth x0, rows x1, weights x2, dst x3, zo w4, M w5, s w6, term x7,
//                        correction [sp])
//
// One row of re-centred input bytes against the 8 output channels of a packed block of re-centred
// weights, 16 depth positions per step: input in v0, the step's weights in v16-v23, the negated partial
// sums of channel c in v24+c (the two-products scheme that cannot wrap), temporaries v1-v4.
#include "uint8_nc8hw8_macros.inc"

kernel_begin gemmUInt8ForNC8HW8_1x8
        gemm_1x8_body
        gemm_u8_1x8_finish neg=1
kernel_end gemmUInt8ForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
