// convWindowInt8SdotForNC8HW8_1x8(dst x0, src x1, weights x2, bias x3, zo w4, inBlocks x5,
//     srcBlockStride x6, weightBlockStride x7, weightRowStride [sp], kh [sp+8], kw [sp+16],
//     srcRowStride [sp+24], srcTapStride [sp+32], multipliers [sp+40], shifts [sp+48])
//
// The dot-product twin of convWindowInt8ForNC8HW8_1x8: channels 2k and 2k+1 share v(16+k), two lanes
// each (the dot products of input channels 0-3 and 4-7), merged pairwise at the end.
#include "int8_nc8hw8_macros.inc"

// One tap: the pixel's 8 bytes in both halves of v0; output-major weights in v24-v27 (v<24+k>:
// channels 2k and 2k+1); one SDOT gives each of the two channels two 4-byte dot products.
        .macro  dot_tap src, w
        ld1r    {v0.2d}, [\src]
        ld1     {v24.16b, v25.16b, v26.16b, v27.16b}, [\w], #64
        sdot    v16.4s, v24.16b, v0.16b
        sdot    v17.4s, v25.16b, v0.16b
        sdot    v18.4s, v26.16b, v0.16b
        sdot    v19.4s, v27.16b, v0.16b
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
        addp    v16.4s, v16.4s, v17.4s
        addp    v20.4s, v18.4s, v19.4s
        window_finish
kernel_end convWindowInt8SdotForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
