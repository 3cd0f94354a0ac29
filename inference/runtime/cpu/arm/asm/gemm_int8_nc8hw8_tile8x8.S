// gemmInt8ForNC8HW8Tile8x8(multipliers x0, shifts x1, depth x2, tile x3, weights x4, dst x5, bias x6,
//                          zi w7, zo [sp])
//
// Eight pixels by 8 channels, 8 depth positions per step, products 16 x 16 -> 32. The step's weights are
// widened into v0-v7 (v<i>: the 8 channels of input channel i); two pixels at a time pass through v9,
// minus the input zero point (v8), into v10 and v11, whose lanes multiply the weight rows by element.
// Pixel p's channels 0-3 accumulate in v(16+2p), 4-7 in v(17+2p), starting at the bias. The left
// pre-shift of the requantisation runs only when some channel has one.
#include "int8_nc8hw8_macros.inc"

// The 64 requantised bytes into v17-v20 (pixels 2q, 2q+1 in v(17+q), over sums already consumed);
// left = 0 leaves out the left pre-shift.
        .macro  tile_requant left
        rq_pixel_pair v17, v16, v17, v18, v19, v10, v8, v0, v1, v4, v5, v2, v3, v9, sqxtn, \left
        rq_pixel_pair v18, v20, v21, v22, v23, v10, v8, v0, v1, v4, v5, v2, v3, v9, sqxtn, \left
        rq_pixel_pair v19, v24, v25, v26, v27, v10, v8, v0, v1, v4, v5, v2, v3, v9, sqxtn, \left
        rq_pixel_pair v20, v28, v29, v30, v31, v10, v8, v0, v1, v4, v5, v2, v3, v9, sqxtn, \left
        .endm

kernel_begin gemmInt8ForNC8HW8Tile8x8
        ldr     w9, [sp]                        // zo
        stp     d8, d9, [sp, #-32]!
        stp     d10, d11, [sp, #16]
        ld1     {v16.4s, v17.4s}, [x6]
        ld1     {v18.4s, v19.4s}, [x6]
        ld1     {v20.4s, v21.4s}, [x6]
        ld1     {v22.4s, v23.4s}, [x6]
        ld1     {v24.4s, v25.4s}, [x6]
        ld1     {v26.4s, v27.4s}, [x6]
        ld1     {v28.4s, v29.4s}, [x6]
        ld1     {v30.4s, v31.4s}, [x6]
        dup     v8.16b, w7
        lsr     x10, x2, #3
        cbz     x10, 2f
1:      ld1     {v4.16b, v5.16b, v6.16b, v7.16b}, [x4], #64
        sxtl    v0.8h, v4.8b
        sxtl2   v1.8h, v4.16b
        sxtl    v2.8h, v5.8b
        sxtl2   v3.8h, v5.16b
        sxtl    v4.8h, v6.8b
        sxtl2   v5.8h, v6.16b
        sxtl    v6.8h, v7.8b
        sxtl2   v7.8h, v7.16b
        tile_pixel_pair v16, v17, v18, v19
        tile_pixel_pair v20, v21, v22, v23
        tile_pixel_pair v24, v25, v26, v27
        tile_pixel_pair v28, v29, v30, v31
        subs    x10, x10, #1
        b.ne    1b
2:      rq_params x0, x1, v0, v1, v4, v5, v2, v3, v6, v7, v0
        dup     v8.8h, w9
        rq_no_left v4, v5, 9, w10, 3f
        tile_requant 1
        b       4f
3:      tile_requant 0
4:      st1     {v17.16b, v18.16b, v19.16b, v20.16b}, [x5]
        ldp     d10, d11, [sp, #16]
        ldp     d8, d9, [sp], #32
        ret
kernel_end gemmInt8ForNC8HW8Tile8x8

        .section .note.GNU-stack, "", %progbits
