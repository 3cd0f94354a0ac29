// convWindowFp32ForNC4HW4(dst x0, src x1, weights x2, icB x3, srcBlockStride x4, kernelCols x5,
//                         kernelRows x6, weightRowStride x7, weightBlockStride [sp], srcColStride [sp+8],
//                         srcRowStride [sp+16])
//
// One output pixel over a (clipped) window: two partial sums from zero (lanes 0 and 2, lanes 1 and 3)
// over blocks, rows and columns, added when stored. An empty window stores 4 zeros. The input and
// weight pointers walk the taps in order; at the end of a row and of a block they jump by the stride
// less what the inner loop already advanced.
#include "fp32_nc4hw4_macros.inc"

kernel_begin convWindowFp32ForNC4HW4
        movi    v16.16b, #0
        movi    v17.16b, #0
        require_counts x3, x5, x6
        ldp     x8, x9, [sp]            // weightBlockStride, srcColStride
        ldr     x10, [sp, #16]          // srcRowStride
        lsl     x4, x4, #2              // all strides in bytes
        lsl     x7, x7, #2
        lsl     x8, x8, #2
        lsl     x9, x9, #2
        lsl     x10, x10, #2
        msub    x4, x6, x10, x4         // input: block stride less the rows walked
        msub    x10, x5, x9, x10        // input: row stride less the columns walked
        msub    x8, x6, x7, x8          // weights: block stride less the rows walked
        sub     x7, x7, x5, lsl #6      // weights: row stride less the columns walked
1:      mov     x12, x6
2:      mov     x13, x5
3:      ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x2], #64
        ld1     {v4.4s}, [x1], x9
        fma_pair v4
        subs    x13, x13, #1
        b.ne    3b
        add     x1, x1, x10
        add     x2, x2, x7
        subs    x12, x12, #1
        b.ne    2b
        add     x1, x1, x4
        add     x2, x2, x8
        subs    x3, x3, #1
        b.ne    1b
9:      fadd    v16.4s, v16.4s, v17.4s
        st1     {v16.4s}, [x0]
        ret
kernel_end convWindowFp32ForNC4HW4

        .section .note.GNU-stack, "", %progbits
