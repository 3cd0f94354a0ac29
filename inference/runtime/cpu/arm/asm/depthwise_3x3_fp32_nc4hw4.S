// depthwise3x3Fp32ForNC4HW4 / depthwise3x3Stride2Fp32ForNC4HW4(dst x0, src x1, weights x2, bias x3,
//     width x4, height x5, srcRowStep x6, dstRowStep x7, activation [sp], blocks [sp+8],
//     srcBlockStep [sp+16], dstBlockStep [sp+24])
//
// Planes of a 3x3 depthwise convolution, stride 1 or 2 and dilation 1, over sources that hold every
// tap, for `blocks` channel blocks whose planes, 9 weight taps and 4 biases follow each other. Per
// block the nine tap weights stay in v0-v8, the bias in v9 and four copies of it on the stack (a tile's
// accumulators start from them, one load per four); output row y reads source rows s*y to s*y + 2
// through x9-x11. At stride 1 each row's pixels are loaded once per tile and used by all three taps of
// that row; at stride 2 output pixel x reads source pixels 2x to 2x + 2, so a tile of n pixels loads
// 2n + 1. A row goes in tiles of 8 pixels (accumulators v24-v31, inputs v12-v21), then one of 4, 2 and
// 1 as its width asks. Each pixel starts from the bias and adds its taps row by row, left to right;
// activation 1 then clamps it below at 0 (v10), 2 also above at 6 (v11). Counts below 1 write nothing.
#include "kernel_symbol.inc"

// acc v24 + i += a<i> * w for the tile's first n accumulators (n = 1, 2, 4 or 8).
        .macro  fma_run n, w, a0, a1, a2, a3, a4, a5, a6, a7
        fmla    v24.4s, \a0\().4s, \w\().4s
        .if \n > 1
        fmla    v25.4s, \a1\().4s, \w\().4s
        .endif
        .if \n > 2
        fmla    v26.4s, \a2\().4s, \w\().4s
        fmla    v27.4s, \a3\().4s, \w\().4s
        .endif
        .if \n > 4
        fmla    v28.4s, \a4\().4s, \w\().4s
        fmla    v29.4s, \a5\().4s, \w\().4s
        fmla    v30.4s, \a6\().4s, \w\().4s
        fmla    v31.4s, \a7\().4s, \w\().4s
        .endif
        .endm

// acc v28 + i += a<i> * w: the second half of a stride-2 tile of 8.
        .macro  fma_high w, a0, a1, a2, a3
        fmla    v28.4s, \a0\().4s, \w\().4s
        fmla    v29.4s, \a1\().4s, \w\().4s
        fmla    v30.4s, \a2\().4s, \w\().4s
        fmla    v31.4s, \a3\().4s, \w\().4s
        .endm

// A source row's products for a tile of n pixels at stride 1 with the row's tap weights w0-w2: its
// n + 2 pixels into v12 on, the row pointer xr moved n pixels on.
        .macro  row1 n, xr, w0, w1, w2
        .if \n == 8
        ld1     {v12.4s, v13.4s, v14.4s, v15.4s}, [\xr], #64
        ld1     {v16.4s, v17.4s, v18.4s, v19.4s}, [\xr], #64
        ldp     q20, q21, [\xr]
        .elseif \n == 4
        ld1     {v12.4s, v13.4s, v14.4s, v15.4s}, [\xr], #64
        ldp     q16, q17, [\xr]
        .elseif \n == 2
        ld1     {v12.4s, v13.4s, v14.4s, v15.4s}, [\xr]
        add     \xr, \xr, #32
        .else
        ld1     {v12.4s, v13.4s, v14.4s}, [\xr]
        add     \xr, \xr, #16
        .endif
        fma_run \n, \w0, v12, v13, v14, v15, v16, v17, v18, v19
        fma_run \n, \w1, v13, v14, v15, v16, v17, v18, v19, v20
        fma_run \n, \w2, v14, v15, v16, v17, v18, v19, v20, v21
        .endm

// The same at stride 2: the tile's 2n + 1 pixels (a tile of 8 in two halves of 9 into v12-v20), the
// row pointer moved 2n pixels on.
        .macro  row2 n, xr, w0, w1, w2
        .if \n >= 4
        ld1     {v12.4s, v13.4s, v14.4s, v15.4s}, [\xr], #64
        ld1     {v16.4s, v17.4s, v18.4s, v19.4s}, [\xr], #64
        ldr     q20, [\xr]
        fma_run 4, \w0, v12, v14, v16, v18
        fma_run 4, \w1, v13, v15, v17, v19
        fma_run 4, \w2, v14, v16, v18, v20
        .if \n == 8
        ld1     {v12.4s, v13.4s, v14.4s, v15.4s}, [\xr], #64
        ld1     {v16.4s, v17.4s, v18.4s, v19.4s}, [\xr], #64
        ldr     q20, [\xr]
        fma_high \w0, v12, v14, v16, v18
        fma_high \w1, v13, v15, v17, v19
        fma_high \w2, v14, v16, v18, v20
        .endif
        .elseif \n == 2
        ld1     {v12.4s, v13.4s, v14.4s, v15.4s}, [\xr], #64
        ldr     q16, [\xr]
        fma_run 2, \w0, v12, v14
        fma_run 2, \w1, v13, v15
        fma_run 2, \w2, v14, v16
        .else
        ld1     {v12.4s, v13.4s, v14.4s}, [\xr]
        add     \xr, \xr, #32
        fma_run 1, \w0, v12
        fma_run 1, \w1, v13
        fma_run 1, \w2, v14
        .endif
        .endm

// One tile of n pixels at x12 from x9-x11, mode 0 (no clamp), 1 (ReLU) or 2 (ReLU6).
        .macro  tile n, mode, stride
        .if \n == 1
        mov     v24.16b, v9.16b
        .elseif \n == 2
        ld1     {v24.4s, v25.4s}, [sp]
        .else
        ld1     {v24.4s, v25.4s, v26.4s, v27.4s}, [sp]
        .endif
        .if \n > 4
        ld1     {v28.4s, v29.4s, v30.4s, v31.4s}, [sp]
        .endif
        row\stride \n, x9, v0, v1, v2
        row\stride \n, x10, v3, v4, v5
        row\stride \n, x11, v6, v7, v8
        .if \mode > 0
        clamp   fmax, v10, \n
        .endif
        .if \mode > 1
        clamp   fmin, v11, \n
        .endif
        .if \n == 1
        st1     {v24.4s}, [x12], #16
        .elseif \n == 2
        st1     {v24.4s, v25.4s}, [x12], #32
        .else
        st1     {v24.4s, v25.4s, v26.4s, v27.4s}, [x12], #64
        .endif
        .if \n > 4
        st1     {v28.4s, v29.4s, v30.4s, v31.4s}, [x12], #64
        .endif
        .endm

// op (fmax or fmin) of the tile's n accumulators against bound.
        .macro  clamp op, bound, n
        \op     v24.4s, v24.4s, \bound\().4s
        .if \n > 1
        \op     v25.4s, v25.4s, \bound\().4s
        .endif
        .if \n > 2
        \op     v26.4s, v26.4s, \bound\().4s
        \op     v27.4s, v27.4s, \bound\().4s
        .endif
        .if \n > 4
        \op     v28.4s, v28.4s, \bound\().4s
        \op     v29.4s, v29.4s, \bound\().4s
        \op     v30.4s, v30.4s, \bound\().4s
        \op     v31.4s, v31.4s, \bound\().4s
        .endif
        .endm

// Every row of every block's plane in one mode. x0, x1 step by the block steps (x20, x19), x2 and x3
// by a block's weights and bias; x14, x15 walk the rows, which are x8 source bytes apart.
        .macro  planes mode, stride
.Lblock\@:
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x2], #64
        ld1     {v4.4s, v5.4s, v6.4s, v7.4s}, [x2], #64
        ldr     q8, [x2], #16
        ldr     q9, [x3], #16
        stp     q9, q9, [sp]            // four copies of the bias start the tiles' accumulators
        stp     q9, q9, [sp, #32]
        mov     x14, x1
        mov     x15, x0
        mov     x16, x5
.Lrow\@:
        mov     x9, x14
        add     x10, x14, x6
        add     x11, x10, x6
        mov     x12, x15
        lsr     x13, x4, #3
        cbz     x13, .Lfour\@
.Leight\@:
        tile    8, \mode, \stride
        subs    x13, x13, #1
        b.ne    .Leight\@
.Lfour\@:
        tbz     x4, #2, .Ltwo\@
        tile    4, \mode, \stride
.Ltwo\@:
        tbz     x4, #1, .Lone\@
        tile    2, \mode, \stride
.Lone\@:
        tbz     x4, #0, .Lnext\@
        tile    1, \mode, \stride
.Lnext\@:
        add     x14, x14, x8
        add     x15, x15, x7
        subs    x16, x16, #1
        b.ne    .Lrow\@
        add     x1, x1, x19
        add     x0, x0, x20
        subs    x17, x17, #1
        b.ne    .Lblock\@
        .endm

        .macro  depthwise3x3 name, stride
kernel_begin \name
        cmp     x4, #1
        b.lt    9f
        cmp     x5, #1
        b.lt    9f
        ldp     x14, x17, [sp]          // activation, blocks
        cmp     x17, #1
        b.lt    9f
        ldp     x15, x16, [sp, #16]     // block steps
        stp     d8, d9, [sp, #-80]!
        stp     d10, d11, [sp, #16]
        stp     d12, d13, [sp, #32]
        stp     d14, d15, [sp, #48]
        stp     x19, x20, [sp, #64]
        sub     sp, sp, #64             // the bias copies
        lsl     x19, x15, #2            // strides in bytes
        lsl     x20, x16, #2
        lsl     x6, x6, #2
        lsl     x7, x7, #2
        lsl     x8, x6, #(\stride - 1)  // source bytes between two output rows
        movi    v10.16b, #0
        fmov    v11.4s, #6.0
        cmp     x14, #1
        b.eq    1f
        cmp     x14, #2
        b.eq    2f
        planes  0, \stride
        b       8f
1:      planes  1, \stride
        b       8f
2:      planes  2, \stride
8:      add     sp, sp, #64
        ldp     x19, x20, [sp, #64]
        ldp     d14, d15, [sp, #48]
        ldp     d12, d13, [sp, #32]
        ldp     d10, d11, [sp, #16]
        ldp     d8, d9, [sp], #80
9:      ret
kernel_end \name
        .endm

        depthwise3x3 depthwise3x3Fp32ForNC4HW4, 1
        depthwise3x3 depthwise3x3Stride2Fp32ForNC4HW4, 2

        .section .note.GNU-stack, "", %progbits
