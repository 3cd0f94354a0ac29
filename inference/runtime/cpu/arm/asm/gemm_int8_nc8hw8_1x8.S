// gemmInt8ForNC8HW8_1x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6, bias x7)
//
// One input row against the 8 output channels of a packed weight block, 16 depth positions per step:
// the input bytes sit in v0, the step's weights in v16-v23 (one register per channel), the negated
// partial sums of channel c in v24+c (4 lanes), product temporaries in v1-v4.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8ForNC8HW8_1x8
        ldr     x8, [x1]
        .irp    r, 24, 25, 26, 27, 28, 29, 30, 31
        movi    v\r\().2d, #0
        .endr
1:      ld1     {v0.16b}, [x8], #16
        ld1     {v16.16b, v17.16b, v18.16b, v19.16b}, [x2], #64
        ld1     {v20.16b, v21.16b, v22.16b, v23.16b}, [x2], #64
        neg_pair_products v24, v0, v16, v1
        neg_pair_products v25, v0, v17, v2
        neg_pair_products v26, v0, v18, v3
        neg_pair_products v27, v0, v19, v4
        neg_pair_products v28, v0, v20, v1
        neg_pair_products v29, v0, v21, v2
        neg_pair_products v30, v0, v22, v3
        neg_pair_products v31, v0, v23, v4
        subs    x0, x0, #16
        b.ne    1b
        gemm_1x8_finish neg=1
kernel_end gemmInt8ForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
