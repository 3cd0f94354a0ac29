// convRowFp32ForNC4HW4(dst x0, src x1, weights x2, count x3, srcPixelStep x4, icB x5,
//                      srcBlockStride x6, kernelCols x7, kernelRows [sp], srcColStride [sp+8],
//                      srcRowStride [sp+16])
//
// A run of output pixels, written contiguously: tiles of 16 while 16 remain, then one of 8, one of 4,
// then single pixels (two partial sums, added when stored). Every tile starts from zero and walks
// blocks, rows and columns; each tap's weight block (the weights are in tap order, so one stream) is
// loaded once and applied to every pixel of the tile. With srcPixelStep 4 (stride 1) a tile's pixels
// are contiguous and load four at a time. Counts below 1 write nothing.
#include "fp32_nc4hw4_macros.inc"

// Clears the first `accs` accumulators from v16 on (2, 4, 8 or 16).
        .macro  zero_acc accs
        movi    v16.16b, #0
        movi    v17.16b, #0
        .if \accs > 2
        movi    v18.16b, #0
        movi    v19.16b, #0
        .endif
        .if \accs > 4
        movi    v20.16b, #0
        movi    v21.16b, #0
        movi    v22.16b, #0
        movi    v23.16b, #0
        .endif
        .if \accs > 8
        movi    v24.16b, #0
        movi    v25.16b, #0
        movi    v26.16b, #0
        movi    v27.16b, #0
        movi    v28.16b, #0
        movi    v29.16b, #0
        movi    v30.16b, #0
        movi    v31.16b, #0
        .endif
        .endm

// The next four pixels of the tile, srcPixelStep apart, from x17.
        .macro  load_strided a=v4, b=v5, c=v6, d=v7
        ld1     {\a\().4s}, [x17], x4
        ld1     {\b\().4s}, [x17], x4
        ld1     {\c\().4s}, [x17], x4
        ld1     {\d\().4s}, [x17], x4
        .endm

// The next four contiguous pixels of the tile from x17.
        .macro  load_contiguous a=v4, b=v5, c=v6, d=v7
        ld1     {\a\().4s, \b\().4s, \c\().4s, \d\().4s}, [x17], #64
        .endm

        .macro  tap16 load
        fma_tile16 \load
        .endm

        .macro  tap8 load
        \load
        fma_quad v16, v17, v18, v19
        \load
        fma_quad v20, v21, v22, v23
        .endm

        .macro  tap4 load
        \load
        fma4    v16, v4, 0, 1, 2, 3
        fma4    v17, v5, 1, 0, 2, 3
        fma4    v18, v6, 0, 1, 2, 3
        fma4    v19, v7, 0, 1, 2, 3
        .endm

        .macro  tap1 load
        ldr     q4, [x17]
        fma_pair v4
        .endm

// A tile of `pixels` = 2^shift pixels (1, 4, 8 or 16) at x1 over every tap, its pixels loaded by
// `load`, stored at x0; both move past it. Its `accs` accumulators from v16 on start at zero.
        .macro  tile pixels, shift, accs, load
        zero_acc \accs
        mov     x11, x2                 // weights, in tap order
        mov     x13, x1                 // the tap's input for the tile's first pixel
        mov     x12, x5
.Lblock\@:
        mov     x14, x8
.Lrow\@:
        mov     x15, x7
.Lcol\@:
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x11], #64
        mov     x17, x13
        tap\pixels \load
        add     x13, x13, x9
        subs    x15, x15, #1
        b.ne    .Lcol\@
        add     x13, x13, x10
        subs    x14, x14, #1
        b.ne    .Lrow\@
        add     x13, x13, x6
        subs    x12, x12, #1
        b.ne    .Lblock\@
        .if \shift == 0
        fadd    v16.4s, v16.4s, v17.4s
        st1     {v16.4s}, [x0], #16
        .else
        store_acc x0, (\pixels / 4)
        .endif
        add     x1, x1, x4, lsl #\shift
        .endm

// The whole run, tiles loading their pixels by `load`.
        .macro  run load
        cmp     x3, #16
        b.lt    2f
1:      tile    16, 4, 16, \load
        sub     x3, x3, #16
        cmp     x3, #16
        b.ge    1b
2:      cmp     x3, #8
        b.lt    3f
        tile    8, 3, 8, \load
        sub     x3, x3, #8
3:      cmp     x3, #4
        b.lt    4f
        tile    4, 2, 4, \load
        sub     x3, x3, #4
4:      cbz     x3, 6f
5:      tile    1, 0, 2, \load
        subs    x3, x3, #1
        b.ne    5b
6:
        .endm

kernel_begin convRowFp32ForNC4HW4
        cmp     x3, #1
        b.lt    9f
        cmp     x5, #1
        b.lt    9f
        cmp     x7, #1
        b.lt    9f
        ldp     x8, x9, [sp]            // kernelRows, srcColStride
        ldr     x10, [sp, #16]          // srcRowStride
        cmp     x8, #1
        b.lt    9f
        lsl     x4, x4, #2              // all strides in bytes
        lsl     x6, x6, #2
        lsl     x9, x9, #2
        lsl     x10, x10, #2
        msub    x6, x8, x10, x6         // block stride less the rows walked
        msub    x10, x7, x9, x10        // row stride less the columns walked
        save_d8_d11
        cmp     x4, #16
        b.eq    7f
        run     load_strided
        b       8f
7:      run     load_contiguous
8:      restore_d8_d11
9:      ret
kernel_end convRowFp32ForNC4HW4

        .section .note.GNU-stack, "", %progbits
