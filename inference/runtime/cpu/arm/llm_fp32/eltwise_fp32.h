// Element-wise fp32 kernels of the add and arithmetic operators: 4 lanes, then one element at a time.
#pragma once

#include <cstdint>

namespace nolkllm {

// y = a + b, clamped below at 0 when `relu`. Calling thread.
void addFp32(const float* a, const float* b, float* y, int64_t n, bool relu);
// y = a * b. Calling thread.
void mulFp32(const float* a, const float* b, float* y, int64_t n);
// y = x * scale: the 4-lane part in a parallel loop, the tail on the calling thread.
void scaleFp32(const float* x, float* y, int64_t n, float scale, int threads);
// In `blocks` matrices of rows x columns, row r keeps columns c <= r + n_past; the rest become `value`.
// Parallel over blocks.
void maskFutureFp32(float* y, int64_t blocks, int rows, int columns, int n_past, float value, int threads);

}  // namespace nolkllm
