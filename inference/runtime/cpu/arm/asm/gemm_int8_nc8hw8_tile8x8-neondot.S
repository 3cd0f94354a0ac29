// gemmInt8SdotForNC8HW8Tile8x8(multipliers x0, shifts x1, depth x2, tile x3, dotWeights x4, dst x5,
//                              foldedBias x6, zo w7)
//
// Eight pixels by 8 channels of raw input bytes, 8 depth positions per step, by dot products: the
// step's 64 tile bytes sit in v0-v3 (v<q>: pixels 2q and 2q+1, whose four 4-byte groups are the
// by-element operands), its 64 dot-tile weight bytes in v4-v7 (channels 0-3 / 4-7 of input channels
// 0-3, then of 4-7). Pixel p's channels 0-3 accumulate in v(16+2p), 4-7 in v(17+2p), from the bias:
// 32 SDOTs per step, two loads, and the loop runs 8 steps per turn.
#include "int8_nc8hw8_macros.inc"

// Pixel p = 2q + h of the step: input channels 0-3 are group 2h of v<q>, 4-7 group 2h+1.
        .macro  dot_pixel lo, hi, q, g0, g1
        sdot    \lo\().4s, v4.16b, \q\().4b[\g0]
        sdot    \hi\().4s, v5.16b, \q\().4b[\g0]
        sdot    \lo\().4s, v6.16b, \q\().4b[\g1]
        sdot    \hi\().4s, v7.16b, \q\().4b[\g1]
        .endm

// Requantisation when the shift is at least 1, into acc (t scratch): y - 1 for x < 0 by SQRDMLAH on -1,
// then the rounding shift by n (the negated shift).
        .macro  rq4_right acc, m, n, t
        cmlt    \t\().4s, \acc\().4s, #0
        sqrdmlah \t\().4s, \acc\().4s, \m\().4s
        srshl   \acc\().4s, \t\().4s, \n\().4s
        .endm

        .macro  dot_step
        ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [x3], #64
        ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        dot_pixel v16, v17, v0, 0, 1
        dot_pixel v18, v19, v0, 2, 3
        dot_pixel v20, v21, v1, 0, 1
        dot_pixel v22, v23, v1, 2, 3
        dot_pixel v24, v25, v2, 0, 1
        dot_pixel v26, v27, v2, 2, 3
        dot_pixel v28, v29, v3, 0, 1
        dot_pixel v30, v31, v3, 2, 3
        .endm

kernel_begin gemmInt8SdotForNC8HW8Tile8x8
        ld1     {v16.4s, v17.4s}, [x6]
        ld1     {v18.4s, v19.4s}, [x6]
        ld1     {v20.4s, v21.4s}, [x6]
        ld1     {v22.4s, v23.4s}, [x6]
        ld1     {v24.4s, v25.4s}, [x6]
        ld1     {v26.4s, v27.4s}, [x6]
        ld1     {v28.4s, v29.4s}, [x6]
        ld1     {v30.4s, v31.4s}, [x6]
        lsr     x9, x2, #6                      // turns of 8 steps
        ubfx    x10, x2, #3, #3                 // single steps after them
        cbz     x9, 2f
1:      dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        subs    x9, x9, #1
        b.ne    1b
2:      cbz     x10, 4f
3:      dot_step
        subs    x10, x10, #1
        b.ne    3b
4:      // Every shift at least 1 (the usual case): no left pre-shift, and the minus one of a negative
        // value before the rounding shift can follow the sign of x instead of y (both are negative,
        // or y is 0 and rounds to 0 either way), so it seeds an accumulating SQRDMLAH.
        ld1     {v2.4s, v3.4s}, [x1]
        smin    v6.4s, v2.4s, v3.4s
        sminv   s6, v6.4s
        fmov    w9, s6
        cmp     w9, #1
        b.lt    6f
        mvni    v7.4s, #31                      // -32
        neg     v2.4s, v2.4s
        neg     v3.4s, v3.4s
        smax    v2.4s, v2.4s, v7.4s
        smax    v3.4s, v3.4s, v7.4s
        ld1     {v0.4s, v1.4s}, [x0]
        .irp    p, 16, 18, 20, 22, 24, 26, 28, 30
        rq4_right v\p, v0, v2, v6
        .endr
        .irp    p, 17, 19, 21, 23, 25, 27, 29, 31
        rq4_right v\p, v1, v3, v6
        .endr
        b       7f
6:      rq_params x0, x1, v0, v1, v4, v5, v2, v3, v6, v7, v0
        // The left pre-shift pass runs only when some channel has a negative shift.
        orr     v6.16b, v4.16b, v5.16b
        umaxv   s6, v6.4s
        fmov    w9, s6
        cbz     w9, 5f
        .irp    p, 16, 18, 20, 22, 24, 26, 28, 30
        sqshl   v\p\().4s, v\p\().4s, v4.4s
        .endr
        .irp    p, 17, 19, 21, 23, 25, 27, 29, 31
        sqshl   v\p\().4s, v\p\().4s, v5.4s
        .endr
5:      .irp    p, 16, 18, 20, 22, 24, 26, 28, 30
        rq4     v\p, v0, v4, v2, v6, 0
        .endr
        .irp    p, 17, 19, 21, 23, 25, 27, 29, 31
        rq4     v\p, v1, v5, v3, v6, 0
        .endr
7:      dup     v7.8h, w7
        // Each pixel narrows in place into its channels 0-3 register; the bytes of pixels 2q, 2q+1
        // go to v(16+q), all of whose earlier contents are already consumed.
        to16    v16, v16, v17, v7
        to16    v18, v18, v19, v7
        to16    v20, v20, v21, v7
        to16    v22, v22, v23, v7
        to16    v24, v24, v25, v7
        to16    v26, v26, v27, v7
        to16    v28, v28, v29, v7
        to16    v30, v30, v31, v7
        sqxtn   v16.8b, v16.8h
        sqxtn2  v16.16b, v18.8h
        sqxtn   v17.8b, v20.8h
        sqxtn2  v17.16b, v22.8h
        sqxtn   v18.8b, v24.8h
        sqxtn2  v18.16b, v26.8h
        sqxtn   v19.8b, v28.8h
        sqxtn2  v19.16b, v30.8h
        st1     {v16.16b, v17.16b, v18.16b, v19.16b}, [x5]
        ret
kernel_end gemmInt8SdotForNC8HW8Tile8x8

        .section .note.GNU-stack, "", %progbits
