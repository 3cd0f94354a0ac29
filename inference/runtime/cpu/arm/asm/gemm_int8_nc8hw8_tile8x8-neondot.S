// gemmInt8SdotForNC8HW8Tile8x8(multipliers x0, shifts x1, depth x2, tile x3, dotWeights x4, dst x5,
//                              foldedBias x6, zo w7)
//
// Eight pixels by 8 channels of raw input bytes, 8 depth positions per step, by dot products: the
// step's 64 tile bytes sit in v0-v3, its 64 dot-tile weight bytes in v4-v7 (int8_dot_tile.inc).
// Pixel p's channels 0-3 accumulate in v(16+2p), 4-7 in v(17+2p), from the bias: 32 SDOTs per step,
// two loads, and the loop runs 8 steps per turn.
#include "int8_dot_tile.inc"

        .macro  dot_step
        ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [x3], #64
        ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        dot_step_products 8
        .endm

kernel_begin gemmInt8SdotForNC8HW8Tile8x8
        dot_tile_bias 8
        lsr     x9, x2, #6                      // turns of 8 steps
        ubfx    x10, x2, #3, #3                 // single steps after them
        cbz     x9, 2f
1:      dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        dot_step
        subs    x9, x9, #1
        b.ne    1b
2:      cbz     x10, 4f
3:      dot_step
        subs    x10, x10, #1
        b.ne    3b
4:      dot_tile_finish 8
        ret
kernel_end gemmInt8SdotForNC8HW8Tile8x8

        .section .note.GNU-stack, "", %progbits
