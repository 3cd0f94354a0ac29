// The dot-product channel walk of the layout-0 4-bit fp32 kernel, hand-written in assembly (hidden inside
// the library). Call it only where cpuHasDotProd().
#pragma once

#include <cstdint>

extern "C" {

// Channels 0..3 (Sdot4) or 0..7 (Sdot8) from w (their weight rows row_bytes apart, 16 bytes per block)
// and w_scales (blocks fp16 each, one channel after another) against one evens-then-odds activation
// row: q (32 bytes per block), q_scales (one per block) and offsets (per block the four int32 start
// values of layout0Offsets). out[c] is channel c's output exactly as layout0Frame<SdotProduct,
// Fp32Accumulator> computes it, bias[c] included. blocks may be 0.
void linearQ4Layout0Sdot4Fp32(float* out, const float* bias, const uint8_t* w, const __fp16* w_scales,
                              int64_t row_bytes, int64_t blocks, const int8_t* q, const __fp16* q_scales,
                              const int32_t* offsets);
void linearQ4Layout0Sdot8Fp32(float* out, const float* bias, const uint8_t* w, const __fp16* w_scales,
                              int64_t row_bytes, int64_t blocks, const int8_t* q, const __fp16* q_scales,
                              const int32_t* offsets);
}
