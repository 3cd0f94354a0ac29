// gemmFp32ForNC4HW4(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, pixelCount x6, wSkip x7)
// gemmFp32ForNC4HW4Bias(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, pixelCount x6,
//                       wSkip x7, bias [sp], activation [sp + 8])
//
// Any number of pixels by two output blocks per pass (one in the last pass of an odd count), so that
// each pixel load serves both blocks: tiles of 8 pixels while 8 remain, then one of 4, then single
// pixels (two partial sums per block, added when stored). A block's sums take the same steps in the same
// order whether it shares a pass or not. The input is [icB][pixelCount][4], so a tile steps through the
// input blocks by 16 * pixelCount bytes. The Bias form adds each output block's 4 bias values (bias + 4j)
// to every tile's sums and clamps them as activation 1 (ReLU) or 2 (ReLU6) asks (x17), any other code
// leaving them: the values a separate bias pass would give. Counts below 1 write nothing.
//
// Registers: weights of the pass's first block in v0-v3, of its second in v4-v7; pixels in v8-v11;
// sums of the first block from v16 on, of the second from v24 on; biases in v12 and v13, clamp bounds
// in v14 (0) and v15 (6).
#include "fp32_nc4hw4_macros.inc"

// acc += v(4 + l) * s[l], lanes 0 to 3: the second block's weights. With first = 1 lane 0's product
// replaces the accumulator.
        .macro  fma4_second acc, s, first=0
        .if \first
        fmul    \acc\().4s, v4.4s, \s\().s[0]
        .else
        fmla    \acc\().4s, v4.4s, \s\().s[0]
        .endif
        fmla    \acc\().4s, v5.4s, \s\().s[1]
        fmla    \acc\().4s, v6.4s, \s\().s[2]
        fmla    \acc\().4s, v7.4s, \s\().s[3]
        .endm

// Four pixels v8-v11 into a0-a3 (first block) and, with pair, b0-b3 (second block).
        .macro  fma_quads pair, first, a0, a1, a2, a3, b0, b1, b2, b3
        fma4    \a0, v8, 0, 1, 2, 3, \first
        fma4    \a1, v9, 0, 1, 2, 3, \first
        fma4    \a2, v10, 0, 1, 2, 3, \first
        fma4    \a3, v11, 0, 1, 2, 3, \first
        .if \pair
        fma4_second \b0, v8, \first
        fma4_second \b1, v9, \first
        fma4_second \b2, v10, \first
        fma4_second \b3, v11, \first
        .endif
        .endm

// One input block of a tile: weights from x13 (and x7 for the second block), pixels from x12.
        .macro  tile_block pixels, pair, first=0
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x13], #64
        .if \pair
        ld1     {v4.4s, v5.4s, v6.4s, v7.4s}, [x7], #64
        .endif
        .if \pixels == 1
        ldr     q8, [x12]
        fma_pair v8, \first
        .if \pair
        .if \first
        fmul    v24.4s, v4.4s, v8.s[0]
        fmul    v25.4s, v5.4s, v8.s[1]
        .else
        fmla    v24.4s, v4.4s, v8.s[0]
        fmla    v25.4s, v5.4s, v8.s[1]
        .endif
        fmla    v24.4s, v6.4s, v8.s[2]
        fmla    v25.4s, v7.4s, v8.s[3]
        .endif
        .else
        ld1     {v8.4s, v9.4s, v10.4s, v11.4s}, [x12]
        fma_quads \pair, \first, v16, v17, v18, v19, v24, v25, v26, v27
        .if \pixels == 8
        ldp     q8, q9, [x12, #64]
        ldp     q10, q11, [x12, #96]
        fma_quads \pair, \first, v20, v21, v22, v23, v28, v29, v30, v31
        .endif
        .endif
        .endm

// op of the sums r0-r7 of a tile of `pixels` pixels (r0 alone for one pixel) against v<bound>.
        .macro  acc_regs op, bound, pixels, r0, r1, r2, r3, r4, r5, r6, r7
        \op     \r0\().4s, \r0\().4s, v\bound\().4s
        .if \pixels > 1
        \op     \r1\().4s, \r1\().4s, v\bound\().4s
        \op     \r2\().4s, \r2\().4s, v\bound\().4s
        \op     \r3\().4s, \r3\().4s, v\bound\().4s
        .endif
        .if \pixels == 8
        \op     \r4\().4s, \r4\().4s, v\bound\().4s
        \op     \r5\().4s, \r5\().4s, v\bound\().4s
        \op     \r6\().4s, \r6\().4s, v\bound\().4s
        \op     \r7\().4s, \r7\().4s, v\bound\().4s
        .endif
        .endm

// op of a tile's sums against v<bound>: the first block's (second = 0) or the second's (1).
        .macro  tile_acc op, bound, pixels, second
        .if \second
        acc_regs \op, \bound, \pixels, v24, v25, v26, v27, v28, v29, v30, v31
        .else
        acc_regs \op, \bound, \pixels, v16, v17, v18, v19, v20, v21, v22, v23
        .endif
        .endm

// The bias (v12, and v13 for the second block) and clamps of a tile's sums.
        .macro  tile_bias pixels, pair
        tile_acc fadd, 12, \pixels, 0
        .if \pair
        tile_acc fadd, 13, \pixels, 1
        .endif
        cbz     x17, 1f
        tile_acc fmax, 14, \pixels, 0
        .if \pair
        tile_acc fmax, 14, \pixels, 1
        .endif
        tbz     x17, #1, 1f
        tile_acc fmin, 15, \pixels, 0
        .if \pair
        tile_acc fmin, 15, \pixels, 1
        .endif
1:
        .endm

// A tile of `pixels` pixels starting at x10 over every input block, stored at x9 (the second block's
// dstStride after); x9 and x10 move past it.
        .macro  tile pixels, pair, bias
        mov     x12, x10
        mov     x13, x2
        .if \pair
        add     x7, x2, x15
        .endif
        mov     x14, x3
        tile_block \pixels, \pair, 1
        subs    x14, x14, #1
        b.eq    2f
3:      add     x12, x12, x8
        tile_block \pixels, \pair
        subs    x14, x14, #1
        b.ne    3b
2:
        .if \pixels == 1
        fadd    v16.4s, v16.4s, v17.4s
        .if \pair
        fadd    v24.4s, v24.4s, v25.4s
        .endif
        .endif
        .if \bias
        tile_bias \pixels, \pair
        .endif
        .if \pair
        add     x12, x9, x4
        .endif
        .if \pixels == 1
        st1     {v16.4s}, [x9], #16
        .if \pair
        st1     {v24.4s}, [x12]
        .endif
        .else
        store_acc x9, (\pixels / 4)
        .if \pair
        st1     {v24.4s, v25.4s, v26.4s, v27.4s}, [x12], #64
        .if \pixels == 8
        st1     {v28.4s, v29.4s, v30.4s, v31.4s}, [x12]
        .endif
        .endif
        .endif
        add     x10, x10, #(16 * \pixels)
        .endm

// One pass over every pixel for the block at x0 (and, with pair, the next), its bias first loaded
// with bias = 1; x0, x2 and x5 then move past the pass's blocks.
        .macro  pass pair, bias
        mov     x9, x0
        mov     x10, x1
        mov     x11, x6                 // pixels left
        .if \bias
        .if \pair
        ld1     {v12.4s, v13.4s}, [x16], #32
        .else
        ld1     {v12.4s}, [x16], #16
        .endif
        .endif
        cmp     x11, #8
        b.lt    5f
4:      tile    8, \pair, \bias
        sub     x11, x11, #8
        cmp     x11, #8
        b.ge    4b
5:      cmp     x11, #4
        b.lt    6f
        tile    4, \pair, \bias
        sub     x11, x11, #4
6:      cbz     x11, 8f
7:      tile    1, \pair, \bias
        subs    x11, x11, #1
        b.ne    7b
8:
        .if \pair
        add     x0, x0, x4, lsl #1
        add     x2, x2, x15, lsl #1
        sub     x5, x5, #2
        .else
        add     x0, x0, x4
        add     x2, x2, x15
        sub     x5, x5, #1
        .endif
        .endm

// Pairs of output blocks while two remain, then the last one.
        .macro  passes bias
        lsl     x4, x4, #2              // dstStride in bytes
        lsl     x7, x7, #2              // wSkip in bytes
        lsl     x8, x6, #4              // input block stride in bytes
        lsl     x15, x3, #6
        add     x15, x15, x7            // weights of one output block, skip included
        cmp     x5, #2
        b.lt    11f
10:     pass    1, \bias
        cmp     x5, #2
        b.ge    10b
11:     cbz     x5, 12f
        pass    0, \bias
12:
        .endm

        .macro  save_d12_d15
        stp     d12, d13, [sp, #-32]!
        stp     d14, d15, [sp, #16]
        .endm

        .macro  restore_d12_d15
        ldp     d14, d15, [sp, #16]
        ldp     d12, d13, [sp], #32
        .endm

kernel_begin gemmFp32ForNC4HW4
        require_counts x3, x5, x6
        save_d8_d11
        passes  0
        restore_d8_d11
9:      ret
kernel_end gemmFp32ForNC4HW4

kernel_begin gemmFp32ForNC4HW4Bias
        require_counts x3, x5, x6
        ldp     x16, x17, [sp]          // bias, activation
        cmp     x17, #1
        b.eq    1f
        cmp     x17, #2
        b.eq    1f
        mov     x17, #0                 // other codes: no clamp
1:      save_d8_d11
        save_d12_d15
        movi    v14.16b, #0
        fmov    v15.4s, #6.0
        passes  1
        restore_d12_d15
        restore_d8_d11
9:      ret
kernel_end gemmFp32ForNC4HW4Bias

        .section .note.GNU-stack, "", %progbits
