// gemmUInt8SdotForNC8HW8_2x8Blocks(depth x0, rows x1, weights x2, dst x3, zo w4, M w5, s w6, term x7,
//                                  correction0 [sp], correction1 [sp+8], outBlocks [sp+16],
//                                  dstBlockStride [sp+24])
//
// gemmUInt8SdotForNC8HW8_2x8 for outBlocks (>= 1) consecutive output blocks in one call: the blocks'
// packed weights follow each other (depth * 8 bytes apart), their terms 8 int32 apart, and block ob's
// 16 bytes go to dst + ob * dstBlockStride. The tensor's requantisation and the two corrections are set
// up once for all blocks; the rows are read again for each block.
#include "uint8_nc8hw8_macros.inc"

kernel_begin gemmUInt8SdotForNC8HW8_2x8Blocks
        ldp     x12, x13, [sp]                  // correction0, correction1
        ldp     x10, x11, [sp, #16]             // outBlocks, dstBlockStride
        stp     d8, d9, [sp, #-16]!
        mov     x14, x0
        // M, the left pre-shift and the negated right shift in v6-v8, zo in v9: kept for every block.
        rq_tensor_params w5, w6, v6, v7, v8, v0, v1, v2
        dup     v9.8h, w4
8:      mov     x0, x14
        gemm_2x8_dot_body
        channel_sums v16, v17, v18, v19, v20, v21, v22, v23
        channel_sums v24, v25, v26, v27, v28, v29, v30, v31
        term_plus v0, v1, x7, w12, v2
        term_plus v2, v3, x7, w13, v4
        add     x7, x7, #32
        add     v16.4s, v16.4s, v0.4s
        add     v20.4s, v20.4s, v1.4s
        add     v24.4s, v24.4s, v2.4s
        add     v28.4s, v28.4s, v3.4s
        rq_pixel_pair v19, v16, v20, v24, v28, v21, v9, v6, v6, v7, v7, v8, v8, v22, sqxtun
        st1     {v19.16b}, [x3], x11
        subs    x10, x10, #1
        b.ne    8b
        ldp     d8, d9, [sp], #16
        ret
kernel_end gemmUInt8SdotForNC8HW8_2x8Blocks

        .section .note.GNU-stack, "", %progbits
