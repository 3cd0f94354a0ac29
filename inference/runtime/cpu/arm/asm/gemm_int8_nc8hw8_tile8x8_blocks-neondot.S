// gemmInt8SdotForNC8HW8Tile8x8Blocks(multipliers x0, shifts x1, inBlocks x2, src x3, dotWeights x4,
//                                    dst x5, foldedBias x6, zo w7, outBlocks [sp],
//                                    srcBlockStride [sp+8], dstBlockStride [sp+16])
//
// The 8x8 dot-product tile of gemm_int8_nc8hw8_tile8x8-neondot.S for every output block in one call,
// reading the 8 pixels' 64 bytes of each input block straight from the image (blocks srcBlockStride
// bytes apart) rather than from a copied tile. One call per 8 pixels of a 1x1 convolution: the
// per-call work of the single-block kernel (argument set-up, the shift range test) is paid once, and
// every shift is at least 1 (the caller checks), so each block requantises by rq4_right alone.
#include "int8_dot_tile.inc"

        .macro  block_step
        ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [x14], x10
        ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        dot_step_products 8
        .endm

kernel_begin gemmInt8SdotForNC8HW8Tile8x8Blocks
        ldp     x8, x10, [sp]                   // outBlocks, srcBlockStride
        ldr     x11, [sp, #16]                  // dstBlockStride
        lsr     x12, x2, #3                     // turns of 8 input blocks
        and     x13, x2, #7                     // single blocks after them
1:      dot_tile_bias 8
        add     x6, x6, #32
        mov     x14, x3
        cbz     x12, 3f
        mov     x15, x12
2:      block_step
        block_step
        block_step
        block_step
        block_step
        block_step
        block_step
        block_step
        subs    x15, x15, #1
        b.ne    2b
3:      cbz     x13, 5f
        mov     x15, x13
4:      block_step
        subs    x15, x15, #1
        b.ne    4b
        // Right shifts only: negated, they are the rounding shift's operand (a shift past 32 rounds
        // every value to 0 just as 32 does).
5:      ld1     {v2.4s, v3.4s}, [x1], #32
        neg     v2.4s, v2.4s
        neg     v3.4s, v3.4s
        ld1     {v0.4s, v1.4s}, [x0], #32
        lo_accs 8, rq4_right, v0, v2, v6
        hi_accs 8, rq4_right, v1, v3, v6
        dot_tile_narrow 8
        st1     {v16.16b, v17.16b, v18.16b, v19.16b}, [x5], x11
        subs    x8, x8, #1
        b.ne    1b
        ret
kernel_end gemmInt8SdotForNC8HW8Tile8x8Blocks

        .section .note.GNU-stack, "", %progbits
