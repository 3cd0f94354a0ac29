// The int8 depthwise tile kernels (see depthwise_nc8hw8_macros.inc and int8_nc8hw8_kernels.h).
#include "depthwise_nc8hw8_macros.inc"

        dw_tile4x8 depthwiseInt8ForNC8HW8Tile4x8, 0
        dw_3x3_s2_tile4x8 depthwise3x3Stride2Int8ForNC8HW8Tile4x8, 0
        dw_3x3_plane4x8 depthwise3x3Int8ForNC8HW8Plane4x8, 0

        .section .note.GNU-stack, "", %progbits
