// linearQ4Layout0Sdot4Fp32 / linearQ4Layout0Sdot8Fp32(out x0, bias x1, w x2, w_scales x3, row_bytes x4,
//                                                     blocks x5, q x6, q_scales x7, offsets [sp])
//
// Four or eight channels of the layout-0 4-bit fp32 kernel, in the order of operations of layout0Frame
// with Fp32Accumulator: per block, lane sums from the block's start value, converted, times the exact
// fp32 product of the two scales, added to the channel's accumulator (v16-v19, then v12-v15). Written
// by hand so that no address is rebuilt in the loop: one pointer walks the weights of all channels and
// one their scales, each load stepping to the next channel's row (x4, x9) and the last one back to the
// first channel's next step (x10, x11). A step takes four blocks: the row's 128 activation bytes in
// v0-v7, their start values in v8-v11, the activation scales in v30; then per channel 64 weight bytes
// (v20-v23) and four scales (v29), sums in v24-v27. Eight channels share the row's loads twice as much.
#include "kernel_symbol.inc"

        // Lane sums of one block into v\sum: start value, then low nibbles · evens, high nibbles · odds.
        .macro  block_sum sum, w, off, even, odd
        and     v28.16b, v\w\().16b, v31.16b
        ushr    v\w\().16b, v\w\().16b, #4
        mov     v\sum\().16b, v\off\().16b
        sdot    v\sum\().4s, v28.16b, v\even\().16b
        sdot    v\sum\().4s, v\w\().16b, v\odd\().16b
        .endm

        // Four blocks of one channel into v\acc; the pointers then step by \wstep and \sstep.
        .macro  channel_step acc, wstep, sstep
        ld1     {v20.16b, v21.16b, v22.16b, v23.16b}, [x2], \wstep
        ld1     {v29.4h}, [x3], \sstep
        fcvtl   v29.4s, v29.4h
        fmul    v29.4s, v30.4s, v29.4s
        block_sum 24, 20, 8, 0, 1
        block_sum 25, 21, 9, 2, 3
        block_sum 26, 22, 10, 4, 5
        block_sum 27, 23, 11, 6, 7
        scvtf   v24.4s, v24.4s
        scvtf   v25.4s, v25.4s
        scvtf   v26.4s, v26.4s
        scvtf   v27.4s, v27.4s
        fmul    v24.4s, v24.4s, v29.s[0]
        fmul    v25.4s, v25.4s, v29.s[1]
        fmul    v26.4s, v26.4s, v29.s[2]
        fmul    v27.4s, v27.4s, v29.s[3]
        fadd    v\acc\().4s, v\acc\().4s, v24.4s
        fadd    v\acc\().4s, v\acc\().4s, v25.4s
        fadd    v\acc\().4s, v\acc\().4s, v26.4s
        fadd    v\acc\().4s, v\acc\().4s, v27.4s
        .endm

        // One block of one channel (the blocks after the last whole step).
        .macro  channel_block acc, wstep, sstep
        ld1     {v20.16b}, [x2], \wstep
        ld1     {v29.h}[0], [x3], \sstep
        fcvt    s29, h29
        fmul    s29, s30, s29
        block_sum 24, 20, 8, 0, 1
        scvtf   v24.4s, v24.4s
        fmul    v24.4s, v24.4s, v29.s[0]
        fadd    v\acc\().4s, v\acc\().4s, v24.4s
        .endm

        // \op for every channel; the last one steps back with x10, x11.
        .macro  each_channel op, channels
        \op     16, x4, x9
        \op     17, x4, x9
        \op     18, x4, x9
        .if \channels == 8
        \op     19, x4, x9
        \op     12, x4, x9
        \op     13, x4, x9
        \op     14, x4, x9
        \op     15, x10, x11
        .else
        \op     19, x10, x11
        .endif
        .endm

        // out[c] = ((l0 + l1) + (l2 + l3)) + bias[c] over the lanes l of channels \a..\a+3.
        .macro  finish_quad a, b, c, d, bias
        faddp   v\a\().4s, v\a\().4s, v\b\().4s
        faddp   v\c\().4s, v\c\().4s, v\d\().4s
        faddp   v\a\().4s, v\a\().4s, v\c\().4s
        fadd    v\a\().4s, v\a\().4s, v\bias\().4s
        .endm

        .macro  layout0_kernel name, channels
kernel_begin \name
        ldr     x15, [sp]
        stp     d8, d9, [sp, #-64]!
        stp     d10, d11, [sp, #16]
        stp     d12, d13, [sp, #32]
        stp     d14, d15, [sp, #48]
        lsl     x9, x5, #1                      // one channel's scales in bytes
        mov     x12, #(\channels - 1)
        mov     x10, #64
        msub    x10, x4, x12, x10               // from the last channel's row to the first's next step
        mov     x11, #8
        msub    x11, x9, x12, x11
        movi    v12.4s, #0
        movi    v13.4s, #0
        movi    v14.4s, #0
        movi    v15.4s, #0
        movi    v16.4s, #0
        movi    v17.4s, #0
        movi    v18.4s, #0
        movi    v19.4s, #0
        movi    v31.16b, #0x0f
        lsr     x14, x5, #2
        and     x5, x5, #3
        cbz     x14, 2f
1:      ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [x6], #64
        ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x6], #64
        ld1     {v8.4s, v9.4s, v10.4s, v11.4s}, [x15], #64
        ld1     {v30.4h}, [x7], #8
        fcvtl   v30.4s, v30.4h
        each_channel channel_step, \channels
        subs    x14, x14, #1
        b.ne    1b
2:      cbz     x5, 4f
        sub     x10, x10, #48                   // single blocks: 16 weight bytes and one scale
        sub     x11, x11, #6
3:      ld1     {v0.16b, v1.16b}, [x6], #32
        ld1     {v8.4s}, [x15], #16
        ldr     h30, [x7], #2
        fcvt    s30, h30
        each_channel channel_block, \channels
        subs    x5, x5, #1
        b.ne    3b
4:      ld1     {v20.4s}, [x1], #16
        finish_quad 16, 17, 18, 19, 20
        st1     {v16.4s}, [x0], #16
        .if \channels == 8
        ld1     {v21.4s}, [x1]
        finish_quad 12, 13, 14, 15, 21
        st1     {v12.4s}, [x0]
        .endif
        ldp     d14, d15, [sp, #48]
        ldp     d12, d13, [sp, #32]
        ldp     d10, d11, [sp, #16]
        ldp     d8, d9, [sp], #64
        ret
kernel_end \name
        .endm

        layout0_kernel linearQ4Layout0Sdot4Fp32, 4
        layout0_kernel linearQ4Layout0Sdot8Fp32, 8

        .section .note.GNU-stack, "", %progbits
