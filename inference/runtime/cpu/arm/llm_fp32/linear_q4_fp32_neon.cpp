// 4-bit fp32 kernels without the dot-product instructions: widening 8-bit multiplies and pairwise adds
// give the same exact integer block sums.
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_isa.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_tiles.h"

#include <cstring>

namespace nolkllm {
namespace q4fp32 {

namespace {

// Sums of the four 4-byte groups of w * a (16 signed bytes each).
inline int32x4_t groupSums(int8x16_t w, int8x16_t a) {
  const int32x4_t lo = vpaddlq_s16(vmull_s8(vget_low_s8(w), vget_low_s8(a)));
  const int32x4_t hi = vpaddlq_s16(vmull_high_s8(w, a));
  return vpaddq_s32(lo, hi);
}

struct WideningProduct {
  template <int NT>
  static void layout2(const uint8_t* blk, const int8x16_t (*a)[2], int32x4_t* lo, int32x4_t* hi) {
    int8_t act[NT][32];
    for (int t = 0; t < NT; ++t) {
      vst1q_s8(act[t], a[t][0]);
      vst1q_s8(act[t] + 16, a[t][1]);
    }
    for (int v = 0; v < 8; ++v) {
      const uint8x16_t b = vld1q_u8(blk + 16 * v);
      const int8x16_t wl = lowNibbles(b);
      const int8x16_t wh = highNibbles(b);
      for (int t = 0; t < NT; ++t) {
        int32_t four;
        std::memcpy(&four, act[t] + 4 * v, sizeof four);
        const int8x16_t av = vreinterpretq_s8_s32(vdupq_n_s32(four));  // inputs 4v..4v+3 for each channel
        lo[t] = vaddq_s32(lo[t], groupSums(wl, av));
        hi[t] = vaddq_s32(hi[t], groupSums(wh, av));
      }
    }
  }

  static int32x4_t layout0(const uint8_t* blk, int8x16_t a_even, int8x16_t a_odd) {
    const uint8x16_t b = vld1q_u8(blk);
    return vaddq_s32(groupSums(lowNibbles(b), a_even), groupSums(highNibbles(b), a_odd));
  }
};

}  // namespace

void layout2Neon(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                 const uint8_t* w, const __fp16* w_scales, const float* bias, float* out, int threads) {
  layout2<WideningProduct>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

void layout0Neon(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const float* bias, float* out, int threads) {
  layout0<WideningProduct>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

}  // namespace q4fp32
}  // namespace nolkllm
