#include <arm_neon.h>

#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/quantize_int8_frame.h"

namespace nolkllm {

namespace {

// One block of 32 inputs: returns the fp16 scale and writes the 32 signed bytes in the given order.
__fp16 quantizeBlock(const float* x, Int8BlockOrder order, int8_t* q) {
  float32x4_t v[8];
  float32x4_t m = vdupq_n_f32(0.f);
  for (int i = 0; i < 8; ++i) {
    v[i] = vld1q_f32(x + 4 * i);
    m = vmaxq_f32(m, vabsq_f32(v[i]));
  }
  const float d = vmaxvq_f32(m) / 127.0f;
  const float r = d != 0.f ? 1.0f / d : 0.f;
  // Round to nearest even, then saturate: |x * r| <= 127 for finite inputs, so saturation only guards
  // against a reciprocal that overflowed for a subnormal scale.
  int16x8_t h[4];
  for (int i = 0; i < 4; ++i) {
    const int32x4_t a = vcvtnq_s32_f32(vmulq_n_f32(v[2 * i], r));
    const int32x4_t b = vcvtnq_s32_f32(vmulq_n_f32(v[2 * i + 1], r));
    h[i] = vcombine_s16(vqmovn_s32(a), vqmovn_s32(b));
  }
  const int8x16_t lo = vcombine_s8(vqmovn_s16(h[0]), vqmovn_s16(h[1]));  // q0..q15
  const int8x16_t hi = vcombine_s8(vqmovn_s16(h[2]), vqmovn_s16(h[3]));  // q16..q31
  storeInt8Block(lo, hi, order, q);
  return static_cast<__fp16>(d);
}

}  // namespace

void quantizeRowsInt8Fp32(const float* x, int first_row, int rows, int K, Int8BlockOrder order,
                          int8_t* q, __fp16* scales, int threads) {
  quantizeRowsFrame(x, first_row, rows, K, order, q, scales, threads,
                    [](const float* xb, Int8BlockOrder o, int8_t* qb) { return quantizeBlock(xb, o, qb); });
}

}  // namespace nolkllm
