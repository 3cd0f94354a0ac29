// convInt8ForNC8HW8Tile(multipliers x0, shifts x1, pixels x2, src x3, dotWeights x4, dst x5,
//                       foldedBias x6, zo w7, icB [sp], srcBlockStride [sp+8], kernelRows [sp+16],
//                       kernelCols [sp+24], srcRowStride [sp+32], srcColStride [sp+40])
//
// The plain twin of convInt8SdotForNC8HW8Tile (same arguments, same dot-tile weights): 8 adjacent
// output pixels (4 when pixels is 4), taken 4 at a time, by 8 channels over whole windows of raw bytes.
// A tap's weights v0-v3 are the four dot-tile groups: channels 0-3 (v0) and 4-7 (v1) of input channels
// 0-3, then of 4-7 (v2, v3). A pixel's input channels 0-3 fill every word of v4, 4-7 every word of v5,
// so one widening multiply of v4 against v0 gives channels 0 and 1 (low half) or 2 and 3 (high half)
// four products each, and a second one of v5 against v2 lands in the same 16-bit lanes: two products
// per lane, 16 multiply-adds per three instructions with the pairwise widening add.
// Two products of (-128)(-128) would wrap a lane, so v5 holds the complement ~x = -x - 1 and is
// subtracted: -(~x)w = xw + w, and the lane stays within +-32640. Each tap thus adds the weights of
// input channels 4-7 once more; their sums (v8: channels 0-3, v9: 4-7, 32 bits), taken over the taps by
// the first 4 pixels, come off the bias at the end of both. Pixel p's channel pairs (0,1), (2,3), (4,5),
// (6,7) accumulate in v(16+4p)..v(19+4p).
#include "int8_nc8hw8_macros.inc"

// Two channel pairs of one pixel: input channels 0-3 (v4) against the low (pair a) and high (pair b)
// halves of w03, the complemented 4-7 (v5) against w47, added pairwise into a and b (`add` sadalp), or
// setting them (saddlp) at a run's first tap.
        .macro  pair_products a, b, w03, w47, add
        smull   v6.8h, v4.8b, \w03\().8b
        smull2  v7.8h, v4.16b, \w03\().16b
        smlsl   v6.8h, v5.8b, \w47\().8b
        smlsl2  v7.8h, v5.16b, \w47\().16b
        \add    \a\().4s, v6.8h
        \add    \b\().4s, v7.8h
        .endm

// One pixel of the tap: its 8 bytes from x3 (moved on by step), the products into a01-a67.
        .macro  pair_pixel a01, a23, a45, a67, step, add
        ld2r    {v4.4s, v5.4s}, [x3], \step
        mvn     v5.16b, v5.16b
        pair_products \a01, \a23, v0, v2, \add
        pair_products \a45, \a67, v1, v3, \add
        .endm

// One tap of the 4 pixels; the last moves x3 by x13, the column stride less the 24 bytes of the others.
// The first 4 pixels of a run also sum the extra weights. add: sadalp, or saddlp for the first tap
// (no zeroed sums needed).
        .macro  pair_tap extra, add=sadalp
        ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [x4], #64
        .if \extra
        saddlp  v6.8h, v2.16b
        saddlp  v7.8h, v3.16b
        \add    v8.4s, v6.8h
        \add    v9.4s, v7.8h
        .endif
        pair_pixel v16, v17, v18, v19, #8, \add
        pair_pixel v20, v21, v22, v23, #8, \add
        pair_pixel v24, v25, v26, v27, #8, \add
        pair_pixel v28, v29, v30, v31, x13, \add
        .endm

// One pixel's channels 0-3 into a01 and 4-7 into a45, plus the bias less the extra weights (v6, v7).
        .macro  pixel_sums a01, a23, a45, a67
        addp    \a01\().4s, \a01\().4s, \a23\().4s
        addp    \a45\().4s, \a45\().4s, \a67\().4s
        add     \a01\().4s, \a01\().4s, v6.4s
        add     \a45\().4s, \a45\().4s, v7.4s
        .endm

// The 4 pixels' sums plus the folded bias less the extra weights (v8, v9, kept), requantised (the left
// pre-shift only when some channel has one), 32 bytes stored at x5 (moved on by 32).
        .macro  pair_finish
        ld1     {v6.4s, v7.4s}, [x6]
        sub     v6.4s, v6.4s, v8.4s
        sub     v7.4s, v7.4s, v9.4s
        pixel_sums v16, v17, v18, v19
        pixel_sums v20, v21, v22, v23
        pixel_sums v24, v25, v26, v27
        pixel_sums v28, v29, v30, v31
        rq_params x0, x1, v0, v1, v4, v5, v2, v3, v6, v7, v0
        dup     v25.8h, w7
        rq_no_left v4, v5, 7, w16, 83f
        pair_requant 1
        b       84f
83:     pair_requant 0
84:     st1     {v17.16b}, [x5], #16
        st1     {v21.16b}, [x5], #16
        .endm

// The 4 pixels' 32 requantised bytes into v17 and v21; left = 0 leaves out the left pre-shift.
        .macro  pair_requant left
        rq_pixel_pair v17, v16, v18, v20, v22, v19, v25, v0, v1, v4, v5, v2, v3, v6, sqxtn, \left
        rq_pixel_pair v21, v24, v26, v28, v30, v23, v25, v0, v1, v4, v5, v2, v3, v6, sqxtn, \left
        .endm

        .macro  zero_accs
        movi    v16.2d, #0
        movi    v17.2d, #0
        movi    v18.2d, #0
        movi    v19.2d, #0
        movi    v20.2d, #0
        movi    v21.2d, #0
        movi    v22.2d, #0
        movi    v23.2d, #0
        movi    v24.2d, #0
        movi    v25.2d, #0
        movi    v26.2d, #0
        movi    v27.2d, #0
        movi    v28.2d, #0
        movi    v29.2d, #0
        movi    v30.2d, #0
        movi    v31.2d, #0
        .endm

// The taps of 4 pixels: one per block when the window is a single tap (the last pixel's load steps
// straight to the next block, x13 set so; the first block sets the sums, then an odd one, then pairs),
// else the walk over blocks, rows and columns from zeroed sums (the extra weights' sums too with extra).
        .macro  pixel_taps extra
        cbz     x17, 81f
        pair_tap \extra, saddlp
        subs    x14, x8, #1
        b.eq    82f
        tbz     x14, #0, 80f
        pair_tap \extra
        subs    x14, x14, #1
        b.eq    82f
80:     pair_tap \extra
        pair_tap \extra
        subs    x14, x14, #2
        b.ne    80b
        b       82f
81:     .if \extra
        movi    v8.2d, #0
        movi    v9.2d, #0
        .endif
        zero_accs
        walk_taps "pair_tap \extra"
82:
        .endm

kernel_begin convInt8ForNC8HW8Tile
        ldp     x8, x9, [sp]                    // icB, srcBlockStride
        ldp     x10, x11, [sp, #16]             // kernelRows, kernelCols
        ldp     x12, x13, [sp, #32]             // srcRowStride, srcColStride
        stp     d8, d9, [sp, #-32]!
        stp     x3, x4, [sp, #16]
        // x17 set: one tap per block (a single-tap window and at least one block).
        cmp     x10, #1
        ccmp    x11, #1, #0, eq
        ccmp    x8, #1, #8, eq                  // N set when a test failed, so lt
        cset    x17, ge
        sub     x15, x9, #24
        msub    x9, x10, x12, x9                // block stride less the rows walked
        msub    x12, x11, x13, x12              // row stride less the columns walked
        sub     x13, x13, #24
        cmp     x17, #0
        csel    x13, x13, x15, eq
        pixel_taps 1
        pair_finish
        cmp     x2, #4
        b.eq    1f
        ldp     x3, x4, [sp, #16]
        add     x3, x3, #32                     // the next 4 pixels, the same weights
        pixel_taps 0
        pair_finish
1:      ldp     d8, d9, [sp], #32
        ret
kernel_end convInt8ForNC8HW8Tile

        .section .note.GNU-stack, "", %progbits
