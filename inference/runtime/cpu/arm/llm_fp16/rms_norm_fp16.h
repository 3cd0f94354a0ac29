// RMS norm worker of the fp16 leaf; needs half-precision arithmetic (cpuHasFp16Arith()).
#pragma once

namespace nolkllm {

// Per row: s = fp16(x*x + s) in fp32 for every element, ms = fp16(s / d2), then
// out = fp16(gamma * fp16(x / sqrt(ms + 1e-5))). A row whose fp16 running sum overflows gets its mean
// square recomputed in fp32 instead of collapsing to zeros. 0, or -2 (logged) when the per-row temporary
// cannot be allocated.
int rms_norm_fp16(const __fp16* x, __fp16* out, const __fp16* gamma, int d0, int d1, int d2, int num_threads);

}  // namespace nolkllm
