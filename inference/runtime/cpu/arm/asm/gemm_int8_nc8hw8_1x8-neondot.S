// gemmInt8SdotForNC8HW8_1x8(depth x0, rows x1, weights x2, dst x3, zo w4, multipliers x5, shifts x6,
//                           bias x7)
//
// The dot-product twin of gemmInt8ForNC8HW8_1x8: each channel's 16 products of a step go into its 4
// lanes (v24+c) by one SDOT; input in v0, the step's weights in v16-v23.
#include "int8_nc8hw8_macros.inc"

kernel_begin gemmInt8SdotForNC8HW8_1x8
        ldr     x8, [x1]
        .irp    r, 24, 25, 26, 27, 28, 29, 30, 31
        movi    v\r\().2d, #0
        .endr
1:      ld1     {v0.16b}, [x8], #16
        ld1     {v16.16b, v17.16b, v18.16b, v19.16b}, [x2], #64
        ld1     {v20.16b, v21.16b, v22.16b, v23.16b}, [x2], #64
        sdot    v24.4s, v16.16b, v0.16b
        sdot    v25.4s, v17.16b, v0.16b
        sdot    v26.4s, v18.16b, v0.16b
        sdot    v27.4s, v19.16b, v0.16b
        sdot    v28.4s, v20.16b, v0.16b
        sdot    v29.4s, v21.16b, v0.16b
        sdot    v30.4s, v22.16b, v0.16b
        sdot    v31.4s, v23.16b, v0.16b
        subs    x0, x0, #16
        b.ne    1b
        gemm_1x8_finish neg=0
kernel_end gemmInt8SdotForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
