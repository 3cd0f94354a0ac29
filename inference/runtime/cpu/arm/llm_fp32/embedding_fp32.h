// Row dequantisation of the fp32 embedding leaf.
#pragma once

#include <cstdint>

namespace nolkllm {

// One q4_0 row of `width` values (width / 32 blocks of 16 bytes, one fp16 scale each) into floats:
// value = fp16(nibble - 8) * scale rounded to fp16, as half-precision arithmetic gives it, then widened.
// The block loop runs on `num_threads` threads.
void dequantize_row_q4_0(const uint8_t* blocks, const uint16_t* scales, float* out, int width, int num_threads);

}  // namespace nolkllm
