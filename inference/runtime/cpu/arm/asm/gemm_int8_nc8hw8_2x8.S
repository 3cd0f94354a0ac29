// gemmInt8ForNC8HW8_2x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6, bias x7)
//
// Two input rows (v0, v1) sharing the weights of a packed block, 16 depth positions per step; the step's
// weights pass through v2-v5 four channels at a time. Row 0's negated partial sums of channel c are in
// v16+c, row 1's in v24+c (4 lanes each); product temporaries v6, v7.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8ForNC8HW8_2x8
        ldp     x8, x9, [x1]
        .irp    r, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
        movi    v\r\().2d, #0
        .endr
1:      ld1     {v0.16b}, [x8], #16
        ld1     {v1.16b}, [x9], #16
        ld1     {v2.16b, v3.16b, v4.16b, v5.16b}, [x2], #64
        neg_pair_products v16, v0, v2, v6
        neg_pair_products v24, v1, v2, v7
        neg_pair_products v17, v0, v3, v6
        neg_pair_products v25, v1, v3, v7
        neg_pair_products v18, v0, v4, v6
        neg_pair_products v26, v1, v4, v7
        neg_pair_products v19, v0, v5, v6
        neg_pair_products v27, v1, v5, v7
        ld1     {v2.16b, v3.16b, v4.16b, v5.16b}, [x2], #64
        neg_pair_products v20, v0, v2, v6
        neg_pair_products v28, v1, v2, v7
        neg_pair_products v21, v0, v3, v6
        neg_pair_products v29, v1, v3, v7
        neg_pair_products v22, v0, v4, v6
        neg_pair_products v30, v1, v4, v7
        neg_pair_products v23, v0, v5, v6
        neg_pair_products v31, v1, v5, v7
        subs    x0, x0, #16
        b.ne    1b
        gemm_2x8_finish neg=1
kernel_end gemmInt8ForNC8HW8_2x8

        .section .note.GNU-stack, "", %progbits
