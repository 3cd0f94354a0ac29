// Rotary position embedding on half-precision vectors and tables (the layout of ropeFp32).
#pragma once

namespace nolkllm {

// As ropeFp32: row n_past + i for position i. Each output is computed in single precision from the
// widened values and rounded once; only conversions are used, no half-precision arithmetic.
void ropeFp16(const __fp16* x, __fp16* y, const __fp16* cos_table, const __fp16* sin_table, int n_past, int P, int H,
              int D, int threads);

}  // namespace nolkllm
