#include <arm_neon.h>

#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/quantize_int8_frame.h"

namespace nolkllm {

namespace {

__fp16 quantizeBlock(const __fp16* x, Int8BlockOrder order, int8_t* q) {
  float16x8_t v[4];
  float16x8_t m = vdupq_n_f16(0);
  for (int i = 0; i < 4; ++i) {
    v[i] = vld1q_f16(x + 8 * i);
    m = vmaxq_f16(m, vabsq_f16(v[i]));
  }
  // fp16 division and a reciprocal from double: the fp32 quotient of fp16 values rounds to the same
  // fp16 value as an fp16 division.
  const __fp16 d = static_cast<__fp16>(static_cast<float>(vmaxvq_f16(m)) / 127.0f);
  const __fp16 r = d != 0 ? static_cast<__fp16>(1.0 / static_cast<double>(d)) : static_cast<__fp16>(0);
  int8x8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = vqmovn_s16(vcvtnq_s16_f16(vmulq_n_f16(v[i], r)));
  const int8x16_t lo = vcombine_s8(b[0], b[1]);
  const int8x16_t hi = vcombine_s8(b[2], b[3]);
  storeInt8Block(lo, hi, order, q);
  return d;
}

}  // namespace

void quantizeRowsInt8Fp16(const __fp16* x, int first_row, int rows, int K, Int8BlockOrder order, int8_t* q,
                          __fp16* scales, int threads) {
  quantizeRowsFrame(x, first_row, rows, K, order, q, scales, threads,
                    [](const __fp16* xb, Int8BlockOrder o, int8_t* qb) { return quantizeBlock(xb, o, qb); });
}

}  // namespace nolkllm
