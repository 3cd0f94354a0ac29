// convWindowUInt8ForNC8HW8_1x8(dst x0, src x1, weights x2, term x3, zo w4, inBlocks x5,
//     srcBlockStride x6, weightBlockStride x7, weightRowStride [sp], kh [sp+8], kw [sp+16],
//     srcRowStride [sp+24], srcTapStride [sp+32], M [sp+40], s [sp+48], correction [sp+56])
//
// One output pixel over a full window of raw uint8 input bytes, re-centred per tap (XOR 0x80, v1),
// against re-centred output-major weights: channel c accumulates in v(16+c), 4 lanes, one product per
// 16-bit lane.
#include "uint8_nc8hw8_macros.inc"

        .macro  u8_product_tap src, w
        ld1r    {v0.2d}, [\src]
        eor     v0.16b, v0.16b, v1.16b
        window_products \w
        .endm

kernel_begin convWindowUInt8ForNC8HW8_1x8
        .irp    r, 16, 17, 18, 19, 20, 21, 22, 23
        movi    v\r\().2d, #0
        .endr
        ld1     {v6.4s, v7.4s}, [x3]
        dup     v5.8h, w4
        movi    v1.16b, #0x80
        ldr     x8, [sp]
        ldp     x9, x10, [sp, #8]
        ldp     x11, x12, [sp, #24]
        window_walk u8_product_tap, x1, x2, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, x3
        channel_sums v16, v17, v18, v19, v20, v21, v22, v23
        window_u8_finish
kernel_end convWindowUInt8ForNC8HW8_1x8

        .section .note.GNU-stack, "", %progbits
