// depthwiseInt8ForNC8HW8Tile4x8(dst x0, src x1, weights x2, bias x3, zo w4, zi w5, count x6, srcStep x7,
//     weightRowSize [sp], kh [sp+8], kw [sp+16], rowStep [sp+24], colStep [sp+32], multipliers [sp+40],
//     shifts [sp+48])
//
// Four output pixels of one int8 channel block per step, each over its full kh x kw window, for `count`
// pixels (whole steps of 4) along one output row. Output pixel p's tap (ky, kx) reads the input pixel
// kx + p of kernel row ky, so each kernel row loads kw + 3 input pixels once for the four pixels, with
// the input zero point subtracted (16 bits), and each weight tap once: products 16 x 16 -> 32 into
// 32 accumulators (pixel p: channels 0-3 in v(16+2p), 4-7 in v(17+2p)) that start at the bias.
#include "int8_nc8hw8_macros.inc"

// Output pixel p's accumulators gain the tap's widened weights (v4) times its input pixel `px`.
        .macro  dw_tap_products lo, hi, px
        smlal   \lo\().4s, v4.4h, \px\().4h
        smlal2  \hi\().4s, v4.8h, \px\().8h
        .endm

// The next input pixel of a kernel row (8 bytes at x3, which steps by colStep) minus zi into px.
        .macro  dw_load_pixel px
        ld1     {v5.8b}, [x3]
        add     x3, x3, x12
        ssubl   \px\().8h, v5.8b, v7.8b
        .endm

kernel_begin depthwiseInt8ForNC8HW8Tile4x8
        ldp     x8, x9, [sp]                    // weightRowSize, kh
        ldp     x10, x11, [sp, #16]             // kw, rowStep
        ldp     x12, x13, [sp, #32]             // colStep, multipliers
        ldr     x14, [sp, #48]                  // shifts
        cmp     x6, #4
        b.lt    9f
        cmp     x9, #1
        b.lt    9f
        cmp     x10, #1
        b.lt    9f
        ld1     {v24.4s, v25.4s}, [x3]
        dup     v6.8h, w4
        dup     v7.8b, w5
        rq_params x13, x14, v26, v27, v28, v29, v30, v31, v0, v1, v26
1:      mov     v16.16b, v24.16b
        mov     v17.16b, v25.16b
        mov     v18.16b, v24.16b
        mov     v19.16b, v25.16b
        mov     v20.16b, v24.16b
        mov     v21.16b, v25.16b
        mov     v22.16b, v24.16b
        mov     v23.16b, v25.16b
        mov     x15, x1                         // kernel row's first input pixel
        mov     x16, x2                         // kernel row's first weight tap
        mov     x17, x9
2:      mov     x3, x15
        dw_load_pixel v0
        dw_load_pixel v1
        dw_load_pixel v2
        mov     x4, x16
        mov     x5, x10
3:      dw_load_pixel v3
        ld1     {v4.8b}, [x4], #8
        sxtl    v4.8h, v4.8b
        dw_tap_products v16, v17, v0
        dw_tap_products v18, v19, v1
        dw_tap_products v20, v21, v2
        dw_tap_products v22, v23, v3
        mov     v0.16b, v1.16b                  // the window slides one pixel
        mov     v1.16b, v2.16b
        mov     v2.16b, v3.16b
        subs    x5, x5, #1
        b.ne    3b
        add     x15, x15, x11
        add     x16, x16, x8
        subs    x17, x17, #1
        b.ne    2b
        rq_pixel_pair v0, v16, v17, v18, v19, v2, v6, v26, v27, v28, v29, v30, v31, v3
        rq_pixel_pair v1, v20, v21, v22, v23, v2, v6, v26, v27, v28, v29, v30, v31, v3
        st1     {v0.16b, v1.16b}, [x0], #32
        add     x1, x1, x7
        sub     x6, x6, #4
        cmp     x6, #4
        b.ge    1b
9:      ret
kernel_end depthwiseInt8ForNC8HW8Tile4x8

        .section .note.GNU-stack, "", %progbits
