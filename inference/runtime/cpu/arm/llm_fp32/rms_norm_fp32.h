// RMS norm worker of the fp32 leaf.
#pragma once

namespace nolkllm {

// out = gamma * (x / sqrt(mean(x^2) + epsilon)) over the d0*d1 rows of d2 values; the squares are summed
// in double and rounded to float after every element. 0, or -2 (logged) when the per-row temporary
// cannot be allocated.
int rms_norm_fp32(const float* x, float* out, const float* gamma, float epsilon, int d0, int d1, int d2,
                  int num_threads);

}  // namespace nolkllm
