// Layer norm worker of the fp16 leaf; needs half-precision arithmetic (cpuHasFp16Arith()).
#pragma once

namespace nolkllm {

// Per row: eight fp16 lanes, lane l summing elements 8s + l with fp16 additions (a short last group adds
// zeros), widened and combined as (l6 + l7) + ((l4 + l5) + ((l0 + l1) + (l2 + l3))); mean = fp16(total / d2).
// A row whose fp16 lanes overflow gets its sum taken again in fp32 instead of an infinite mean. The
// squared deviations x - mean are summed as in the fp32 worker; then
// out = fp16(gamma * fp16((x - mean) / sqrt(var + 1e-5)) + beta), each operation in fp32.
// gamma and beta may be unaligned.
void layer_norm_fp16(const __fp16* x, __fp16* out, const __fp16* gamma, const __fp16* beta, int d0, int d1, int d2,
                     int num_threads);

}  // namespace nolkllm
