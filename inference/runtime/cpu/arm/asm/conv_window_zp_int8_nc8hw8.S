// convWindowZpInt8ForNC8HW8_1x8(dst x0, src x1, weights x2, bias x3, zi w4, zo w5, inBlocks x6,
//     srcBlockStride x7, weightBlockStride [sp], weightRowStride [sp+8], rows [sp+16], cols [sp+24],
//     srcRowStride [sp+32], srcTapStride [sp+40], multipliers [sp+48], shifts [sp+56])
//
// One output pixel over a clipped window, the input zero point subtracted from every input byte and
// products 16 x 16 -> 32: channels 0-3 accumulate in v16, 4-7 in v17, starting at the raw bias.
#include "int8_nc8hw8_macros.inc"

// One tap: the pixel's 8 bytes minus the input zero point (v18) widen into v0; the tap's input-major
// weights (v20-v23) widen into v24-v31, one register per input channel.
        .macro  zp_tap src, w
        ld1     {v1.8b}, [\src]
        ld1     {v20.16b, v21.16b, v22.16b, v23.16b}, [\w], #64
        ssubl   v0.8h, v1.8b, v18.8b
        sxtl    v24.8h, v20.8b
        sxtl2   v25.8h, v20.16b
        sxtl    v26.8h, v21.8b
        sxtl2   v27.8h, v21.16b
        sxtl    v28.8h, v22.8b
        sxtl2   v29.8h, v22.16b
        sxtl    v30.8h, v23.8b
        sxtl2   v31.8h, v23.16b
        smlal   v16.4s, v24.4h, v0.h[0]
        smlal2  v17.4s, v24.8h, v0.h[0]
        smlal   v16.4s, v25.4h, v0.h[1]
        smlal2  v17.4s, v25.8h, v0.h[1]
        smlal   v16.4s, v26.4h, v0.h[2]
        smlal2  v17.4s, v26.8h, v0.h[2]
        smlal   v16.4s, v27.4h, v0.h[3]
        smlal2  v17.4s, v27.8h, v0.h[3]
        smlal   v16.4s, v28.4h, v0.h[4]
        smlal2  v17.4s, v28.8h, v0.h[4]
        smlal   v16.4s, v29.4h, v0.h[5]
        smlal2  v17.4s, v29.8h, v0.h[5]
        smlal   v16.4s, v30.4h, v0.h[6]
        smlal2  v17.4s, v30.8h, v0.h[6]
        smlal   v16.4s, v31.4h, v0.h[7]
        smlal2  v17.4s, v31.8h, v0.h[7]
        .endm

kernel_begin convWindowZpInt8ForNC8HW8_1x8
        ld1     {v16.4s, v17.4s}, [x3]
        dup     v18.8b, w4
        dup     v19.8h, w5
        ldp     x8, x9, [sp]
        ldp     x10, x11, [sp, #16]
        ldp     x12, x13, [sp, #32]
        window_walk zp_tap, x1, x2, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, x3, x4
        ldp     x14, x15, [sp, #48]
        rq_params x14, x15, v2, v3, v4, v5, v6, v7, v20, v21, v2
        rq_pixel v22, v16, v17, v23, v19, v2, v3, v4, v5, v6, v7, v24
        st1     {v22.8b}, [x0]
        ret
kernel_end convWindowZpInt8ForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
