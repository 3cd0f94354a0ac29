// Element-wise fp16 kernels of the add and arithmetic operators: 8 lanes, then one element at a time, on
// the calling thread unless stated. Need half-precision arithmetic.
#pragma once

#include <cstdint>

namespace nolkllm {

// y = a + b in fp16, clamped below at 0 when `relu`.
void addFp16(const __fp16* a, const __fp16* b, __fp16* y, int64_t n, bool relu);
// y = a * b in fp16.
void mulFp16(const __fp16* a, const __fp16* b, __fp16* y, int64_t n);
// The 8-lane part: x * fp16(scale) in fp16; each remaining element widened, times the unrounded scale in
// fp32 and rounded once.
void scaleFp16(const __fp16* x, __fp16* y, int64_t n, float scale);
// In `blocks` matrices of rows x columns, row r keeps columns c <= r + n_past; the rest become
// fp16(value). Parallel over blocks.
void maskFutureFp16(__fp16* y, int64_t blocks, int rows, int columns, int n_past, float value, int threads);

}  // namespace nolkllm
