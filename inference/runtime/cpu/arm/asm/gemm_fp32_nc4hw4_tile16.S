// gemmFp32ForNC4HW4Tile16(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, wSkip x6)
//
// 16 pixels by one output block per pass: 16 accumulators (v16-v31) and one weight block (v0-v3) stay
// in registers over all icB input blocks; the packed input [icB][16][4] is read as one stream. Input
// blocks after the first go two per loop turn. Counts below 1 write nothing.
#include "fp32_nc4hw4_macros.inc"

        .macro  load_stream a, b, c, d
        ld1     {\a\().4s, \b\().4s, \c\().4s, \d\().4s}, [x8], #64
        .endm

        .macro  input_block first=0
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x2], #64
        fma_tile16 load_stream, \first
        .endm

kernel_begin gemmFp32ForNC4HW4Tile16
        cmp     x3, #1
        b.lt    9f
        cmp     x5, #1
        b.lt    9f
        save_d8_d11
        lsl     x4, x4, #2              // dstStride in bytes
        lsl     x6, x6, #2              // wSkip in bytes
        sub     x11, x3, #1             // input blocks after the first
        lsr     x12, x11, #1            // ... in pairs
1:      mov     x8, x1                  // the input stream restarts for every output block
        input_block 1
        cbz     x12, 3f
        mov     x10, x12
2:      input_block
        input_block
        subs    x10, x10, #1
        b.ne    2b
3:      tbz     x11, #0, 4f
        input_block
4:      mov     x9, x0
        store_acc x9, 4
        add     x0, x0, x4
        add     x2, x2, x6
        subs    x5, x5, #1
        b.ne    1b
        restore_d8_d11
9:      ret
kernel_end gemmFp32ForNC4HW4Tile16

        .section .note.GNU-stack, "", %progbits
