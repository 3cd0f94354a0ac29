/*
 * Replays the fp16 kernels' accumulation order scalar by scalar, so that their results can be
 * matched exactly. Lanes accumulate in fp16, a fixed fp32 tree combines them, and the tail terms
 * are added one at a time with rounding after each.
 */
#include "reference/matmul_fp16_reference.h"

#include "reference/fp16_reference.h"

namespace nolkref {

__fp16 addTermF16(__fp16 s, __fp16 a, __fp16 b) {
  const float product = static_cast<float>(a) * static_cast<float>(b);
  const float sum = static_cast<float>(s) + product;
  return static_cast<__fp16>(sum);
}

__fp16 matmulNTOutputF16(const __fp16* a, const __fp16* b, int K) {
  __fp16 lane[4] = {0, 0, 0, 0};
  // Example: K = 10 gives k4 = 8, so lanes take 8 terms and 2 go through addTermF16.
  const int k4 = K > 0 ? K / 4 * 4 : 0;
  for (int k = 0; k < k4; ++k) lane[k % 4] = fmaF16(a[k], b[k], lane[k % 4]);
  const float s = ((static_cast<float>(lane[0]) + static_cast<float>(lane[1])) + static_cast<float>(lane[2])) +
                  static_cast<float>(lane[3]);
  __fp16 out = static_cast<__fp16>(s);
  for (int k = k4; k < K; ++k) out = addTermF16(out, a[k], b[k]);
  return out;
}

__fp16 singleRowScoreF16(const __fp16* q, const __fp16* k, int D) {
  __fp16 acc[4][8] = {};
  // Example: D = 40 gives d32 = 32, one pass over the 32 accumulators, then 8 tail terms.
  const int d32 = D / 32 * 32;
  for (int d = 0; d < d32; d += 32) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 8; ++j) acc[i][j] = fmaF16(q[d + 8 * i + j], k[d + 8 * i + j], acc[i][j]);
    }
  }
  float l[8];
  // The four accumulators of each lane combine in fp16 before the fp32 tree.
  for (int j = 0; j < 8; ++j) l[j] = addF16(addF16(addF16(acc[0][j], acc[1][j]), acc[2][j]), acc[3][j]);
  const float s = (((l[0] + l[1]) + l[2]) + l[3]) + (((l[4] + l[5]) + l[6]) + l[7]);
  __fp16 out = static_cast<__fp16>(s);
  for (int d = d32; d < D; ++d) out = addTermF16(out, q[d], k[d]);
  return out;
}

}  // namespace nolkref
