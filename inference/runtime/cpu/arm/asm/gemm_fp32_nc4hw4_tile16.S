// gemmFp32ForNC4HW4Tile16(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, wSkip x6)
// gemmFp32ForNC4HW4Tile16Bias(dst x0, src x1, weights x2, icB x3, dstStride x4, ocB x5, wSkip x6,
//                             bias x7, activation [sp])
//
// 16 pixels by one output block per pass: 16 accumulators (v16-v31) and one weight block (v0-v3) stay
// in registers over all icB input blocks; the packed input [icB][16][4] is read as one stream. Input
// blocks after the first go two per loop turn. The Bias form then adds output block j's 4 bias values
// (bias + 4j) to its sums and clamps them as activation 1 (ReLU: below at 0) or 2 (ReLU6: to [0, 6])
// asks, any other code leaving them: the same values as a separate bias pass would give. Counts below
// 1 write nothing.
//
// gemmFp32ForNC4HW4Tile16Lanes3 and gemmFp32ForNC4HW4Tile16Lanes3Bias take the same arguments and
// leave out input lane 3 of every pixel with its weight row: three multiply-adds a pixel and block
// instead of four, for inputs of at most three channels (whose fourth lane is padding). Their pixels all
// take the lanes in order 0, 1, 2.
#include "fp32_nc4hw4_macros.inc"

        .macro  load_stream a, b, c, d
        ld1     {\a\().4s, \b\().4s, \c\().4s, \d\().4s}, [x8], #64
        .endm

// acc += v<l> * s[l] for lanes 0, 1 and 2.
        .macro  fma3 acc, s, first=0
        .if \first
        fmul    \acc\().4s, v0.4s, \s\().s[0]
        .else
        fmla    \acc\().4s, v0.4s, \s\().s[0]
        .endif
        fmla    \acc\().4s, v1.4s, \s\().s[1]
        fmla    \acc\().4s, v2.4s, \s\().s[2]
        .endm

// fma_tile16 on lanes 0-2 only, the pixels loaded as there.
        .macro  fma3_tile16 first=0
        load_stream v4, v5, v6, v7
        load_stream v8, v9, v10, v11
        fma3    v16, v4, \first
        fma3    v17, v5, \first
        fma3    v18, v6, \first
        fma3    v19, v7, \first
        load_stream v4, v5, v6, v7
        fma3    v20, v8, \first
        fma3    v21, v9, \first
        fma3    v22, v10, \first
        fma3    v23, v11, \first
        load_stream v8, v9, v10, v11
        fma3    v24, v4, \first
        fma3    v25, v5, \first
        fma3    v26, v6, \first
        fma3    v27, v7, \first
        fma3    v28, v8, \first
        fma3    v29, v9, \first
        fma3    v30, v10, \first
        fma3    v31, v11, \first
        .endm

        .macro  input_block lanes, first=0
        ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [x2], #64
        .if \lanes == 3
        fma3_tile16 \first
        .else
        fma_tile16 load_stream, \first
        .endif
        .endm

// op of four accumulators from v<a> on against v<bound>.
        .macro  four_acc op, bound, a, b, c, d
        \op     v\a\().4s, v\a\().4s, v\bound\().4s
        \op     v\b\().4s, v\b\().4s, v\bound\().4s
        \op     v\c\().4s, v\c\().4s, v\bound\().4s
        \op     v\d\().4s, v\d\().4s, v\bound\().4s
        .endm

// op v16-v31 against v<bound>.
        .macro  all_acc op, bound
        four_acc \op, \bound, 16, 17, 18, 19
        four_acc \op, \bound, 20, 21, 22, 23
        four_acc \op, \bound, 24, 25, 26, 27
        four_acc \op, \bound, 28, 29, 30, 31
        .endm

// The passes over every output block, on `lanes` input lanes; with bias = 1 each adds the bias from x7
// (in v0, free by then) and clamps as x13 says (0 none, 1 ReLU, 2 ReLU6) to the bounds in v14 (0) and
// v15 (6) before its store.
        .macro  passes bias, lanes
        lsl     x4, x4, #2              // dstStride in bytes
        lsl     x6, x6, #2              // wSkip in bytes
        sub     x11, x3, #1             // input blocks after the first
        lsr     x12, x11, #1            // ... in pairs
1:      mov     x8, x1                  // the input stream restarts for every output block
        input_block \lanes, 1
        cbz     x12, 3f
        mov     x10, x12
2:      input_block \lanes
        input_block \lanes
        subs    x10, x10, #1
        b.ne    2b
3:      tbz     x11, #0, 4f
        input_block \lanes
4:
        .if \bias
        ld1     {v0.4s}, [x7], #16
        all_acc fadd, 0
        cbz     x13, 5f
        all_acc fmax, 14
        tbz     x13, #1, 5f
        all_acc fmin, 15
5:
        .endif
        mov     x9, x0
        store_acc x9, 4
        add     x0, x0, x4
        add     x2, x2, x6
        subs    x5, x5, #1
        b.ne    1b
        .endm

// The plain entry point of `lanes` input lanes.
        .macro  plain_kernel lanes
        require_counts x3, x5
        save_d8_d11
        passes  0, \lanes
        restore_d8_d11
9:      ret
        .endm

// The bias entry point of `lanes` input lanes.
        .macro  bias_kernel lanes
        require_counts x3, x5
        ldr     x13, [sp]               // activation
        cmp     x13, #1
        b.eq    6f
        cmp     x13, #2
        b.eq    6f
        mov     x13, #0                 // other codes: no clamp
6:      save_d8_d11
        stp     d14, d15, [sp, #-16]!
        movi    v14.16b, #0             // the clamp bounds, for every pass
        fmov    v15.4s, #6.0
        passes  1, \lanes
        ldp     d14, d15, [sp], #16
        restore_d8_d11
9:      ret
        .endm

kernel_begin gemmFp32ForNC4HW4Tile16
        plain_kernel 4
kernel_end gemmFp32ForNC4HW4Tile16

kernel_begin gemmFp32ForNC4HW4Tile16Bias
        bias_kernel 4
kernel_end gemmFp32ForNC4HW4Tile16Bias

kernel_begin gemmFp32ForNC4HW4Tile16Lanes3
        plain_kernel 3
kernel_end gemmFp32ForNC4HW4Tile16Lanes3

kernel_begin gemmFp32ForNC4HW4Tile16Lanes3Bias
        bias_kernel 3
kernel_end gemmFp32ForNC4HW4Tile16Lanes3Bias

        .section .note.GNU-stack, "", %progbits
