// Scalar fp16 models of the batched-matmul kernels, in their documented operation order.
#pragma once

namespace nolkref {

// s + a * b rounded per term: fp32 product and sum of the widened values, rounded to fp16.
__fp16 addTermF16(__fp16 s, __fp16 a, __fp16 b);

// One output of the fp16 matmulNT forms over K terms (a, b with unit stride): 4 fp16 lanes by fused
// multiply-add (lane k % 4), summed in fp32 as ((l0 + l1) + l2) + l3, rounded, then the K % 4 last terms
// rounded per term.
__fp16 matmulNTOutputF16(const __fp16* a, const __fp16* b, int K);

// One single-row score before the scale: four 8-lane accumulators over steps of 32, added lane-wise in
// fp16, lanes summed in fp32 as (((l0 + l1) + l2) + l3) + (((l4 + l5) + l6) + l7), rounded, tail per term.
__fp16 singleRowScoreF16(const __fp16* q, const __fp16* k, int D);

}  // namespace nolkref
