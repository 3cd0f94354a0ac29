// gemmInt8SdotForNC8HW8_2x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6,
//                           bias x7)
//
// The dot-product twin of gemmInt8ForNC8HW8_2x8: rows in v0, v1, weights through v2-v5, row 0's partial
// sums of channel c in v16+c, row 1's in v24+c, one SDOT per row, channel and step.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8SdotForNC8HW8_2x8
        ldp     x8, x9, [x1]
        .irp    r, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
        movi    v\r\().2d, #0
        .endr
1:      ld1     {v0.16b}, [x8], #16
        ld1     {v1.16b}, [x9], #16
        ld1     {v2.16b, v3.16b, v4.16b, v5.16b}, [x2], #64
        sdot    v16.4s, v2.16b, v0.16b
        sdot    v24.4s, v2.16b, v1.16b
        sdot    v17.4s, v3.16b, v0.16b
        sdot    v25.4s, v3.16b, v1.16b
        sdot    v18.4s, v4.16b, v0.16b
        sdot    v26.4s, v4.16b, v1.16b
        sdot    v19.4s, v5.16b, v0.16b
        sdot    v27.4s, v5.16b, v1.16b
        ld1     {v2.16b, v3.16b, v4.16b, v5.16b}, [x2], #64
        sdot    v20.4s, v2.16b, v0.16b
        sdot    v28.4s, v2.16b, v1.16b
        sdot    v21.4s, v3.16b, v0.16b
        sdot    v29.4s, v3.16b, v1.16b
        sdot    v22.4s, v4.16b, v0.16b
        sdot    v30.4s, v4.16b, v1.16b
        sdot    v23.4s, v5.16b, v0.16b
        sdot    v31.4s, v5.16b, v1.16b
        subs    x0, x0, #16
        b.ne    1b
        gemm_2x8_finish neg=0
kernel_end gemmInt8SdotForNC8HW8_2x8

        .section .note.GNU-stack, "", %progbits
