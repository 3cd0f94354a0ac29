// Row-wise softmax of fp16 data through the fp16 exp table. Needs half-precision arithmetic.
#pragma once

#include <cstdint>

namespace nolkllm {

// For every row of `length` values, all in fp16: d = x - max, y = table[bits(d)], the sum of the entries
// in fp16, then y *= fp16(1 / sum). Parallel over rows.
void softmaxRowsFp16(const __fp16* x, __fp16* y, int64_t rows, int length, const void* exp_table, int threads);

}  // namespace nolkllm
