// convInt8SdotForNC8HW8Tile(multipliers x0, shifts x1, pixels x2, src x3, dotWeights x4, dst x5,
//                           foldedBias x6, zo w7, icB [sp], srcBlockStride [sp+8], kernelRows [sp+16],
//                           kernelCols [sp+24], srcRowStride [sp+32], srcColStride [sp+40])
//
// A run of 8 output pixels (4 when pixels is 4) by 8 channels over whole windows of raw input bytes,
// by dot products: the pixels of a run are adjacent (stride 1), so each tap's input for all of them is
// one load of 64 (32) contiguous bytes; with the tap's 64 dot-tile weight bytes (taps in block, row,
// column order, int8_dot_tile.inc) it takes 32 (16) SDOTs. Sums start from the folded bias and are
// requantised as gemmInt8SdotForNC8HW8Tile8x8 does. Strides are in bytes; counts below 1 leave the
// sums at the bias.
#include "int8_dot_tile.inc"

        .macro  tap8
        ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [x3], x13
        ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        dot_step_products 8
        .endm

        .macro  tap4
        ld1     {v0.16b, v1.16b}, [x3], x13
        ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        dot_step_products 4
        .endm

kernel_begin convInt8SdotForNC8HW8Tile
        ldp     x8, x9, [sp]                    // icB, srcBlockStride
        ldp     x10, x11, [sp, #16]             // kernelRows, kernelCols
        ldp     x12, x13, [sp, #32]             // srcRowStride, srcColStride
        msub    x9, x10, x12, x9                // block stride less the rows walked
        msub    x12, x11, x13, x12              // row stride less the columns walked
        cmp     x2, #4
        b.eq    4f
        dot_tile_bias 8
        walk_taps tap8
        dot_tile_finish 8
        ret
4:      dot_tile_bias 4
        walk_taps tap4
        dot_tile_finish 4
        ret
kernel_end convInt8SdotForNC8HW8Tile

        .section .note.GNU-stack, "", %progbits
