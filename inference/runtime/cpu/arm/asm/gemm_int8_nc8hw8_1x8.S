// gemmInt8ForNC8HW8_1x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6, bias x7)
//
// One input row against the 8 output channels of a packed weight block, 16 depth positions per step:
// the input bytes sit in v0, the step's weights in v16-v23 (one register per channel), the negated
// partial sums of channel c in v24+c (4 lanes), product temporaries in v1-v4.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8ForNC8HW8_1x8
        gemm_1x8_body
        gemm_1x8_finish neg=1
kernel_end gemmInt8ForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
