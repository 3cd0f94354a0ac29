// gemmFp32ForNC4HW4(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, pixelCount x6, wSkip x7)
//
// Any number of pixels by one output block per pass: tiles of 8 pixels while 8 remain, then one of 4,
// then single pixels (two partial sums, added when stored). The input is [icB][pixelCount][4], so a
// tile steps through the input blocks by 16 * pixelCount bytes. Counts below 1 write nothing.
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

// A tile of `pixels` pixels starting at x10 over every input block, stored at x9; both move past it.
        .macro  tile pixels
        mov     x12, x10
        mov     x13, x2
        mov     x14, x3
        tile_block \pixels, 1
        subs    x14, x14, #1
        b.eq    .Lstore\@
.Lblock\@:
        add     x12, x12, x8
        tile_block \pixels
        subs    x14, x14, #1
        b.ne    .Lblock\@
.Lstore\@:
        .if \pixels == 1
        fadd    v16.4s, v16.4s, v17.4s
        st1     {v16.4s}, [x9], #16
        .else
        store_acc x9, (\pixels / 4)
        .endif
        add     x10, x10, #(16 * \pixels)
        .endm

kernel_begin gemmFp32ForNC4HW4
        cmp     x3, #1
        b.lt    9f
        cmp     x5, #1
        b.lt    9f
        cmp     x6, #1
        b.lt    9f
        lsl     x4, x4, #2              // dstStride in bytes
        lsl     x7, x7, #2              // wSkip in bytes
        lsl     x8, x6, #4              // input block stride in bytes
        lsl     x15, x3, #6
        add     x15, x15, x7            // weights of one output block, skip included
1:      mov     x9, x0
        mov     x10, x1
        mov     x11, x6                 // pixels left
        cmp     x11, #8
        b.lt    3f
2:      tile    8
        sub     x11, x11, #8
        cmp     x11, #8
        b.ge    2b
3:      cmp     x11, #4
        b.lt    4f
        tile    4
        sub     x11, x11, #4
4:      cbz     x11, 6f
5:      tile    1
        subs    x11, x11, #1
        b.ne    5b
6:      add     x0, x0, x4
        add     x2, x2, x15
        subs    x5, x5, #1
        b.ne    1b
9:      ret
kernel_end gemmFp32ForNC4HW4

        .section .note.GNU-stack, "", %progbits
