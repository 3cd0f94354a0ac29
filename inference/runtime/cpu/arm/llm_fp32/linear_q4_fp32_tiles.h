// Block loops of the 4-bit fp32 kernels, shared by the plain NEON and the dot-product translation units.
// Each unit instantiates them with its own integer block product (Dot, see int8_block_sums_neon.h), so
// the code lives in an unnamed namespace: the two instantiations are compiled for different instruction
// sets and must never be merged by the linker.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "base/utils/unaligned.h"

namespace nolkllm {
namespace {

constexpr int kQ4Block = 32;

// fp16(a * w) widened to fp32 for four lanes: the fp32 product of two fp16 values is exact, so one
// rounding to fp16 gives the fp16 product.
inline float32x4_t fp16Product(float32x4_t w, float a) {
  return vcvt_f32_f16(vcvt_f16_f32(vmulq_n_f32(w, a)));
}

template <class Dot, int NT>
void layout2Tokens(const int8_t* q, const __fp16* q_scales, int t0, int K, int N, const uint8_t* w,
                   const __fp16* w_scales, const float* bias, float* out, int threads) {
  const int blocks = K / kQ4Block;
  const int groups = N / 8;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int g = 0; g < groups; ++g) {
    float32x4_t acc_lo[NT], acc_hi[NT];
    for (int t = 0; t < NT; ++t) {
      acc_lo[t] = loadUnalignedF32x4(bias + 8 * g);
      acc_hi[t] = loadUnalignedF32x4(bias + 8 * g + 4);
    }
    const uint8_t* wg = w + 4L * g * K;
    const __fp16* sg = w_scales + 8L * g * blocks;
    for (int b = 0; b < blocks; ++b) {
      int8x16_t a[NT][2];
      int32x4_t lo[NT], hi[NT];
      for (int t = 0; t < NT; ++t) {
        const int8_t* qt = q + static_cast<long>(t0 + t) * K + kQ4Block * b;
        a[t][0] = vld1q_s8(qt);
        a[t][1] = vld1q_s8(qt + 16);
        lo[t] = vdupq_n_s32(0);
        hi[t] = vdupq_n_s32(0);
      }
      Dot::template layout2<NT>(wg + 128L * b, a, lo, hi);
      const float32x4_t ws_lo = vcvt_f32_f16(loadUnalignedF16x4(sg + 8 * b));
      const float32x4_t ws_hi = vcvt_f32_f16(loadUnalignedF16x4(sg + 8 * b + 4));
      for (int t = 0; t < NT; ++t) {
        const float as = q_scales[static_cast<long>(t0 + t) * blocks + b];
        acc_lo[t] = vaddq_f32(acc_lo[t], vmulq_f32(fp16Product(ws_lo, as), vcvtq_f32_s32(lo[t])));
        acc_hi[t] = vaddq_f32(acc_hi[t], vmulq_f32(fp16Product(ws_hi, as), vcvtq_f32_s32(hi[t])));
      }
    }
    for (int t = 0; t < NT; ++t) {
      float* yt = out + static_cast<long>(t0 + t) * N + 8 * g;
      vst1q_f32(yt, acc_lo[t]);
      vst1q_f32(yt + 4, acc_hi[t]);
    }
  }
}

template <class Dot>
void layout2(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
             const __fp16* w_scales, const float* bias, float* out, int threads) {
  if (tokens == 4) {
    layout2Tokens<Dot, 4>(q, q_scales, t0, K, N, w, w_scales, bias, out, threads);
  } else {
    for (int t = t0; t < t0 + tokens; ++t) {
      layout2Tokens<Dot, 1>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
    }
  }
}

template <class Dot>
void layout0(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
             const __fp16* w_scales, const float* bias, float* out, int threads) {
  const int blocks = K / kQ4Block;
  const int quads = N / 4;
  const int8_t* qt = q + static_cast<long>(t) * K;
  const __fp16* qst = q_scales + static_cast<long>(t) * blocks;
  float* yt = out + static_cast<long>(t) * N;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < quads; ++i) {
    float32x4_t acc[4];
    for (int c = 0; c < 4; ++c) acc[c] = vdupq_n_f32(0.f);
    for (int b = 0; b < blocks; ++b) {
      const int8x16_t a_even = vld1q_s8(qt + kQ4Block * b);
      const int8x16_t a_odd = vld1q_s8(qt + kQ4Block * b + 16);
      const float as = qst[b];
      for (int c = 0; c < 4; ++c) {
        const long n = 4L * i + c;
        const int32x4_t lanes = Dot::layout0(w + n * (K / 2) + 16L * b, a_even, a_odd);
        const float s = as * static_cast<float>(loadUnaligned(w_scales + n * blocks + b));
        acc[c] = vaddq_f32(acc[c], vmulq_n_f32(vcvtq_f32_s32(lanes), s));
      }
    }
    for (int c = 0; c < 4; ++c) {
      const float32x4_t a = acc[c];
      const float s = (vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1)) + (vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3));
      yt[4 * i + c] = s + loadUnaligned(bias + 4 * i + c);
    }
  }
}

}  // namespace
}  // namespace nolkllm
