// gemmFp32ForNC4HW4(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, pixelCount x6, wSkip x7)
// gemmFp32ForNC4HW4Bias(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, pixelCount x6,
//                       wSkip x7, bias [sp], activation [sp + 8])
//
// Any number of pixels by one output block per pass: tiles of 8 pixels while 8 remain, then one of 4,
// then single pixels (two partial sums, added when stored). The input is [icB][pixelCount][4], so a
// tile steps through the input blocks by 16 * pixelCount bytes. The Bias form adds output block j's 4
// bias values (bias + 4j, held in v24) to every tile's sums and clamps them as activation 1 (ReLU,
// bound in v25) or 2 (ReLU6, bounds in v25 and v26) asks (x17), any other code leaving them: the values
// a separate bias pass would give. Counts below 1 write nothing.
#include "fp32_nc4hw4_macros.inc"

// One input block of a tile: weights from x13, pixels from x12.
        .macro  tile_block pixels, first=0
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x13], #64
        .if \pixels == 1
        ldr     q4, [x12]
        fma_pair v4, \first
        .else
        ld1     {v4.4s, v5.4s, v6.4s, v7.4s}, [x12]
        fma_quad v16, v17, v18, v19, \first
        .if \pixels == 8
        ldp     q4, q5, [x12, #64]
        ldp     q6, q7, [x12, #96]
        fma_quad v20, v21, v22, v23, \first
        .endif
        .endif
        .endm

// op of the sums of a tile of `pixels` pixels (v16 alone for one pixel) against v<bound>.
        .macro  tile_acc op, bound, pixels
        \op     v16.4s, v16.4s, v\bound\().4s
        .if \pixels > 1
        \op     v17.4s, v17.4s, v\bound\().4s
        \op     v18.4s, v18.4s, v\bound\().4s
        \op     v19.4s, v19.4s, v\bound\().4s
        .endif
        .if \pixels == 8
        \op     v20.4s, v20.4s, v\bound\().4s
        \op     v21.4s, v21.4s, v\bound\().4s
        \op     v22.4s, v22.4s, v\bound\().4s
        \op     v23.4s, v23.4s, v\bound\().4s
        .endif
        .endm

// A tile of `pixels` pixels starting at x10 over every input block, stored at x9; both move past it.
        .macro  tile pixels, bias
        mov     x12, x10
        mov     x13, x2
        mov     x14, x3
        tile_block \pixels, 1
        subs    x14, x14, #1
        b.eq    .Lsums\@
.Lblock\@:
        add     x12, x12, x8
        tile_block \pixels
        subs    x14, x14, #1
        b.ne    .Lblock\@
.Lsums\@:
        .if \pixels == 1
        fadd    v16.4s, v16.4s, v17.4s
        .endif
        .if \bias
        tile_acc fadd, 24, \pixels
        cbz     x17, .Lstore\@
        tile_acc fmax, 25, \pixels
        tbz     x17, #1, .Lstore\@
        tile_acc fmin, 26, \pixels
        .endif
.Lstore\@:
        .if \pixels == 1
        st1     {v16.4s}, [x9], #16
        .else
        store_acc x9, (\pixels / 4)
        .endif
        add     x10, x10, #(16 * \pixels)
        .endm

// The passes over every output block; with bias = 1 each first loads its bias from x16 into v24.
        .macro  passes bias
        lsl     x4, x4, #2              // dstStride in bytes
        lsl     x7, x7, #2              // wSkip in bytes
        lsl     x8, x6, #4              // input block stride in bytes
        lsl     x15, x3, #6
        add     x15, x15, x7            // weights of one output block, skip included
1:      mov     x9, x0
        mov     x10, x1
        mov     x11, x6                 // pixels left
        .if \bias
        ld1     {v24.4s}, [x16], #16
        .endif
        cmp     x11, #8
        b.lt    3f
2:      tile    8, \bias
        sub     x11, x11, #8
        cmp     x11, #8
        b.ge    2b
3:      cmp     x11, #4
        b.lt    4f
        tile    4, \bias
        sub     x11, x11, #4
4:      cbz     x11, 6f
5:      tile    1, \bias
        subs    x11, x11, #1
        b.ne    5b
6:      add     x0, x0, x4
        add     x2, x2, x15
        subs    x5, x5, #1
        b.ne    1b
        .endm

kernel_begin gemmFp32ForNC4HW4
        require_counts x3, x5, x6
        passes  0
9:      ret
kernel_end gemmFp32ForNC4HW4

kernel_begin gemmFp32ForNC4HW4Bias
        require_counts x3, x5, x6
        ldp     x16, x17, [sp]          // bias, activation
        cmp     x17, #1
        b.eq    7f
        cmp     x17, #2
        b.eq    7f
        mov     x17, #0                 // other codes: no clamp
7:      movi    v25.16b, #0
        fmov    v26.4s, #6.0
        passes  1
9:      ret
kernel_end gemmFp32ForNC4HW4Bias

        .section .note.GNU-stack, "", %progbits
