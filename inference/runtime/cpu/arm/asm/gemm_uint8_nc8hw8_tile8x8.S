// gemmUInt8ForNC8HW8Tile8x8(unused x0, unused x1, depth x2, tile x3, weights x4, dst x5,
//                           dstPixelStride x6, bias x7, params [sp])
//
// Eight pixels by 8 channels of uint8 data, 8 depth positions per step: the raw input-major weights
// minus zw (v12) and the tile's bytes minus zi (v8) widen to -255..255, products 16 x 16 -> 32 (exact).
// The step's weights are widened into v0-v7; pixel p's channels 0-3 accumulate in v(16+2p), 4-7 in
// v(17+2p), starting at the bias. params: +0 zw (low byte), +2 zi (low byte), +4 M, +8 -s, +12 zo.
#include "uint8_nc8hw8_macros.inc"

kernel_begin gemmUInt8ForNC8HW8Tile8x8
        ldr     x9, [sp]
        stp     d8, d9, [sp, #-64]!
        stp     d10, d11, [sp, #16]
        stp     d12, d13, [sp, #32]
        stp     d14, d15, [sp, #48]
        ldrb    w10, [x9]
        ldrb    w11, [x9, #2]
        ldr     w12, [x9, #4]
        ldr     w13, [x9, #8]
        ldrsh   w14, [x9, #12]
        neg     w13, w13                        // the right shift s
        ld1     {v0.4s, v1.4s}, [x7]
        .irp    p, 16, 18, 20, 22, 24, 26, 28, 30
        mov     v\p\().16b, v0.16b
        .endr
        .irp    p, 17, 19, 21, 23, 25, 27, 29, 31
        mov     v\p\().16b, v1.16b
        .endr
        dup     v8.16b, w11
        dup     v12.16b, w10
        lsr     x10, x2, #3
        cbz     x10, 2f
1:      ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        usubl   v0.8h, v4.8b, v12.8b
        usubl2  v1.8h, v4.16b, v12.16b
        usubl   v2.8h, v5.8b, v12.8b
        usubl2  v3.8h, v5.16b, v12.16b
        usubl   v4.8h, v6.8b, v12.8b
        usubl2  v5.8h, v6.16b, v12.16b
        usubl   v6.8h, v7.8b, v12.8b
        usubl2  v7.8h, v7.16b, v12.16b
        tile_pixel_pair v16, v17, v18, v19, usubl
        tile_pixel_pair v20, v21, v22, v23, usubl
        tile_pixel_pair v24, v25, v26, v27, usubl
        tile_pixel_pair v28, v29, v30, v31, usubl
        subs    x10, x10, #1
        b.ne    1b
2:      rq_tensor_params w12, w13, v0, v1, v2, v3, v4, v5
        dup     v8.8h, w14
        rq_pixel_pair v11, v16, v17, v18, v19, v10, v8, v0, v0, v1, v1, v2, v2, v9, sqxtun
        st1     {v11.d}[0], [x5], x6
        st1     {v11.d}[1], [x5], x6
        rq_pixel_pair v11, v20, v21, v22, v23, v10, v8, v0, v0, v1, v1, v2, v2, v9, sqxtun
        st1     {v11.d}[0], [x5], x6
        st1     {v11.d}[1], [x5], x6
        rq_pixel_pair v11, v24, v25, v26, v27, v10, v8, v0, v0, v1, v1, v2, v2, v9, sqxtun
        st1     {v11.d}[0], [x5], x6
        st1     {v11.d}[1], [x5], x6
        rq_pixel_pair v11, v28, v29, v30, v31, v10, v8, v0, v0, v1, v1, v2, v2, v9, sqxtun
        st1     {v11.d}[0], [x5], x6
        st1     {v11.d}[1], [x5], x6
        ldp     d10, d11, [sp, #16]
        ldp     d12, d13, [sp, #32]
        ldp     d14, d15, [sp, #48]
        ldp     d8, d9, [sp], #64
        ret
kernel_end gemmUInt8ForNC8HW8Tile8x8

        .section .note.GNU-stack, "", %progbits
