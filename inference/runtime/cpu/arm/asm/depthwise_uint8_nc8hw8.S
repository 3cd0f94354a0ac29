// The uint8 depthwise tile kernels (see depthwise_nc8hw8_macros.inc and uint8_nc8hw8_kernels.h).
#include "depthwise_nc8hw8_macros.inc"

        dw_tile4x8 depthwiseUInt8ForNC8HW8Tile4x8, 1
        dw_3x3_s2_tile4x8 depthwise3x3Stride2UInt8ForNC8HW8Tile4x8, 1
        dw_3x3_plane4x8 depthwise3x3UInt8ForNC8HW8Plane4x8, 1

        .section .note.GNU-stack, "", %progbits
