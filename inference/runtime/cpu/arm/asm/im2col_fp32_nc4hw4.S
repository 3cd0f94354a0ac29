// im2colFp32ForNC4HW4(tile x0, src x1, count x2, srcPixelStep x3, icB x4, srcBlockStride x5,
//                     kernelCols x6, kernelRows x7, srcColStride [sp], srcRowStride [sp+8],
//                     tilePixels [sp+16])
//
// Gathers the taps of a run of output pixels into a packed GEMM tile: walking blocks, rows and columns
// as the row kernel does, each tap's `count` pixels (srcPixelStep apart) are copied to consecutive
// pixels of that tap's slice of the tile (tilePixels pixels each). With srcPixelStep 4 (stride 1) a run
// is one contiguous copy, eight pixels per turn; otherwise four strided loads feed one store. Counts
// below 1 write nothing.
#include "kernel_symbol.inc"

// count (x2) pixels from x14 to x15, contiguous.
        .macro  copy_contiguous
        mov     x16, x2
        cmp     x16, #8
        b.lt    5f
4:      ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x14], #64
        ld1     {v4.4s, v5.4s, v6.4s, v7.4s}, [x14], #64
        st1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x15], #64
        st1     {v4.4s, v5.4s, v6.4s, v7.4s}, [x15], #64
        sub     x16, x16, #8
        cmp     x16, #8
        b.ge    4b
5:      tbz     x16, #2, 6f
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x14], #64
        st1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x15], #64
6:      tbz     x16, #1, 7f
        ld1     {v0.4s, v1.4s}, [x14], #32
        st1     {v0.4s, v1.4s}, [x15], #32
7:      tbz     x16, #0, 8f
        ld1     {v0.4s}, [x14]
        st1     {v0.4s}, [x15]
8:
        .endm

// count (x2) pixels from x14, x3 bytes apart, to x15.
        .macro  copy_strided
        mov     x16, x2
        cmp     x16, #4
        b.lt    5f
4:      ld1     {v0.4s}, [x14], x3
        ld1     {v1.4s}, [x14], x3
        ld1     {v2.4s}, [x14], x3
        ld1     {v3.4s}, [x14], x3
        st1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x15], #64
        sub     x16, x16, #4
        cmp     x16, #4
        b.ge    4b
5:      cbz     x16, 8f
6:      ld1     {v0.4s}, [x14], x3
        st1     {v0.4s}, [x15], #16
        subs    x16, x16, #1
        b.ne    6b
8:
        .endm

// Every tap in block, row, column order, copied by `copy`.
        .macro  walk copy
        mov     x11, x4
1:      mov     x12, x7
2:      mov     x13, x6
3:      mov     x14, x1
        mov     x15, x0
        \copy
        add     x0, x0, x10
        add     x1, x1, x8
        subs    x13, x13, #1
        b.ne    3b
        add     x1, x1, x9
        subs    x12, x12, #1
        b.ne    2b
        add     x1, x1, x5
        subs    x11, x11, #1
        b.ne    1b
        .endm

kernel_begin im2colFp32ForNC4HW4
        cmp     x2, #1
        b.lt    9f
        cmp     x4, #1
        b.lt    9f
        cmp     x6, #1
        b.lt    9f
        cmp     x7, #1
        b.lt    9f
        ldp     x8, x9, [sp]            // srcColStride, srcRowStride
        ldr     x10, [sp, #16]          // tilePixels
        lsl     x3, x3, #2              // strides in bytes
        lsl     x5, x5, #2
        lsl     x8, x8, #2
        lsl     x9, x9, #2
        lsl     x10, x10, #4            // one tap's slice of the tile
        msub    x5, x7, x9, x5          // block stride less the rows walked
        msub    x9, x6, x8, x9          // row stride less the columns walked
        cmp     x3, #16
        b.eq    10f
        walk    copy_strided
        b       9f
10:     walk    copy_contiguous
9:      ret
kernel_end im2colFp32ForNC4HW4

        .section .note.GNU-stack, "", %progbits
