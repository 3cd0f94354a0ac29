// lstmGatesGemvFp32(out x0, x x1, wIn x2, bias x3, h x4, inBlocks x5, hiddenBlocks x6, wRec x7,
//                   rowBlocks [sp])
//
// Gate pre-activations of a run of 4-row blocks: per block, bias + wIn·x + wRec·h. A column block of
// the packed weights holds four 4-lane rows, one per column, so each column feeds its own accumulator
// (v16-v19, v16 starting from the bias); the four are added pairwise at the end. A zero count writes
// nothing instead of running a loop that tests after its body.
#include "fp32_nc4hw4_macros.inc"

        .macro  gate_column_blocks vec, weights, count
        mov     x9, \vec
        mov     x10, \count
2:      ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [\weights], #64
        ld1     {v4.4s}, [x9], #16
        fmla    v16.4s, v0.4s, v4.s[0]
        fmla    v17.4s, v1.4s, v4.s[1]
        fmla    v18.4s, v2.4s, v4.s[2]
        fmla    v19.4s, v3.4s, v4.s[3]
        subs    x10, x10, #1
        b.ne    2b
        .endm

kernel_begin lstmGatesGemvFp32
        ldr     x8, [sp]
        cbz     x5, 9f
        cbz     x6, 9f
        cbz     x8, 9f
1:      ld1     {v16.4s}, [x3], #16
        movi    v17.16b, #0
        movi    v18.16b, #0
        movi    v19.16b, #0
        gate_column_blocks x1, x2, x5
        gate_column_blocks x4, x7, x6
        fadd    v16.4s, v16.4s, v17.4s
        fadd    v18.4s, v18.4s, v19.4s
        fadd    v16.4s, v16.4s, v18.4s
        st1     {v16.4s}, [x0], #16
        subs    x8, x8, #1
        b.ne    1b
9:      ret
kernel_end lstmGatesGemvFp32

        .section .note.GNU-stack, "", %progbits
