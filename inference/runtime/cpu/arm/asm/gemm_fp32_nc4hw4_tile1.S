// gemmFp32ForNC4HW4Tile1(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, wSkip x6)
//
// One pixel by one output block per pass, in two partial sums (lanes 0 and 2, lanes 1 and 3) that are
// added when stored. Counts below 1 write nothing.
#include "fp32_nc4hw4_macros.inc"

kernel_begin gemmFp32ForNC4HW4Tile1
        require_counts x3, x5
        lsl     x4, x4, #2              // dstStride in bytes
        lsl     x6, x6, #2              // wSkip in bytes
1:      mov     x8, x1
        mov     x9, x3
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x2], #64
        ld1     {v4.4s}, [x8], #16
        fma_pair v4, 1
        subs    x9, x9, #1
        b.eq    3f
2:      ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x2], #64
        ld1     {v4.4s}, [x8], #16
        fma_pair v4
        subs    x9, x9, #1
        b.ne    2b
3:      fadd    v16.4s, v16.4s, v17.4s
        st1     {v16.4s}, [x0]
        add     x0, x0, x4
        add     x2, x2, x6
        subs    x5, x5, #1
        b.ne    1b
9:      ret
kernel_end gemmFp32ForNC4HW4Tile1

        .section .note.GNU-stack, "", %progbits
