// Layer norm worker of the fp32 leaf.
#pragma once

namespace nolkllm {

// out = beta + gamma * ((x - mean) / sqrt(var + epsilon)) over the d0*d1 rows of d2 values: the mean is a
// plain float sum in element order, the squared deviations are summed in double and rounded to float after
// every element, and var is the population variance. gamma and beta may be unaligned.
void layer_norm_fp32(const float* x, float* out, const float* gamma, const float* beta, float epsilon, int d0, int d1,
                     int d2, int num_threads);

}  // namespace nolkllm
