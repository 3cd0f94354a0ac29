// convWindowInt8SdotForNC8HW8_1x8(dst x0, src x1, weights x2, bias x3, zo w4, inBlocks x5,
//     srcBlockStride x6, weightBlockStride x7, weightRowStride [sp], kh [sp+8], kw [sp+16],
//     srcRowStride [sp+24], srcTapStride [sp+32], multipliers [sp+40], shifts [sp+48])
//
// The dot-product twin of convWindowInt8ForNC8HW8_1x8: channels 2k and 2k+1 share v(16+k), two lanes
// each (the dot products of input channels 0-3 and 4-7), merged pairwise at the end.
#include "int8_nc8hw8_macros.inc"

// One tap: the pixel's 8 bytes in both halves of v0, then their dot products.
        .macro  dot_tap src, w
        ld1r    {v0.2d}, [\src]
        window_dots \w
        .endm

kernel_begin convWindowInt8SdotForNC8HW8_1x8
        .irp    r, 16, 17, 18, 19
        movi    v\r\().2d, #0
        .endr
        ld1     {v6.4s, v7.4s}, [x3]
        dup     v5.8h, w4
        ldr     x8, [sp]
        ldp     x9, x10, [sp, #8]
        ldp     x11, x12, [sp, #24]
        window_walk dot_tap, x1, x2, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, x3
        window_dot_sums
        window_finish
kernel_end convWindowInt8SdotForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
