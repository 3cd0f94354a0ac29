// Row dequantisation of the fp16 embedding leaf; needs half-precision arithmetic (cpuHasFp16Arith()).
#pragma once

#include <cstdint>

namespace nolkllm {

// One row of `width` values (width / 32 blocks, one fp16 scale each) into halves: fp16(code) * scale in
// half precision, the code being nibble - 8 (q4_0, byte j: value 2j low nibble, 2j + 1 high) or the
// int8 value (q8_0). The block loop runs on `num_threads` threads.
void dequantize_row_q4_0(const uint8_t* blocks, const uint16_t* scales, __fp16* out, int width, int num_threads);
void dequantize_row_q8_0(const int8_t* values, const uint16_t* scales, __fp16* out, int width, int num_threads);

}  // namespace nolkllm
