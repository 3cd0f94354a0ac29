// Row-wise softmax of fp32 data through the fp16 exp table (65,536 fp16 values indexed by the bit pattern
// of the fp16 argument).
#pragma once

#include <cstdint>

namespace nolkllm {

// For every row of `length` values: y = table[bits(fp16(x - max))] / sum of those entries, the sum in
// fp32. The maximum is never below -FLT_MAX. Parallel over rows.
void softmaxRowsFp32(const float* x, float* y, int64_t rows, int length, const void* exp_table, int threads);

}  // namespace nolkllm
