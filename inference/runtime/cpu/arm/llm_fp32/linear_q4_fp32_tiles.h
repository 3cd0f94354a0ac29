// Block loops of the 4-bit fp32 kernels, shared by the plain NEON and the dot-product translation units.
// Each unit instantiates them with its own integer block product (Dot, see int8_block_sums_neon.h), so
// the code lives in an unnamed namespace: the two instantiations are compiled for different instruction
// sets and must never be merged by the linker.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_neon.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_layout0_frame.h"

#include "base/utils/unaligned.h"

namespace nolkllm {
namespace {

constexpr int kQ4Block = 32;

// The combined scales fp16(a * w) of eight channels, widened to fp32: the product of two fp16 values is
// exact in fp32, so one rounding to fp16 gives the fp16 product, which the half-precision multiply forms
// in one instruction where the unit is compiled for it (its dispatch then checks FP16 arithmetic).
inline void fp16Products(float16x8_t w, __fp16 a, float32x4_t* lo, float32x4_t* hi) {
#ifdef __ARM_FEATURE_FP16_VECTOR_ARITHMETIC
  const float16x8_t s = vmulq_n_f16(w, a);
  *lo = vcvt_f32_f16(vget_low_f16(s));
  *hi = vcvt_high_f32_f16(s);
#else
  const float af = a;
  *lo = vcvt_f32_f16(vcvt_f16_f32(vmulq_n_f32(vcvt_f32_f16(vget_low_f16(w)), af)));
  *hi = vcvt_f32_f16(vcvt_f16_f32(vmulq_n_f32(vcvt_high_f32_f16(w), af)));
#endif
}

// NT rows from t0 (NT written out in full so that the sums stay in registers), packed as a tile of
// Layout2Rows (blocks, scales).
template <class Dot, int NT>
void layout2Tokens(const int8x16_t* rows, const __fp16* row_scales, int t0, int K, int N,
                   const uint8_t* w, const __fp16* w_scales, const float* bias, float* out, int threads) {
  const int blocks = K / kQ4Block;
  const int groups = N / 8;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int g = 0; g < groups; ++g) {
    float32x4_t acc_lo[NT], acc_hi[NT];
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) {
      acc_lo[t] = loadUnalignedF32x4(bias + 8 * g);
      acc_hi[t] = loadUnalignedF32x4(bias + 8 * g + 4);
    }
    const __fp16* sg = w_scales + 8L * g * blocks;
    const uint8_t* wb = w + 4L * g * K;
    for (int b = 0; b < blocks; ++b) {
      int8x16_t a[NT][2];
      int32x4_t lo[NT], hi[NT];
#pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) {
        const int8x16_t* e = rows + 4 * (static_cast<long>(b) * NT + t);
        a[t][0] = e[0];
        a[t][1] = e[1];
        lo[t] = vreinterpretq_s32_s8(e[2]);
        hi[t] = vreinterpretq_s32_s8(e[3]);
      }
      Dot::template layout2<NT>(wb, a, lo, hi);
      const float16x8_t ws = loadUnalignedF16x8(sg + 8 * b);
      const TileScales<NT> rs(row_scales + static_cast<long>(b) * NT);
#pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) {
        float32x4_t s_lo, s_hi;
        fp16Products(ws, rs[t], &s_lo, &s_hi);
        acc_lo[t] = vaddq_f32(acc_lo[t], vmulq_f32(s_lo, vcvtq_f32_s32(lo[t])));
        acc_hi[t] = vaddq_f32(acc_hi[t], vmulq_f32(s_hi, vcvtq_f32_s32(hi[t])));
      }
    }
#pragma GCC unroll 8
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
  forEachLayout2Tile(q, q_scales, t0, tokens, K, [&](auto nt, const int8x16_t* rows, const __fp16* row_scales, int t) {
    layout2Tokens<Dot, decltype(nt)::value>(rows, row_scales, t, K, N, w, w_scales, bias, out, threads);
  });
}

// Layout-0 accumulation of the fp32 leaf (see layout0Frame): fp32 sums of the lane sums times the
// activation scale × the weight scale formed in fp32.
struct Fp32Accumulator {
  using Out = float;
  using Vec = float32x4_t;
  using Scales4 = float32x4_t;
  using Scale = float;

  static Vec zero() { return vdupq_n_f32(0.f); }
  static Scales4 load4(const __fp16* a) { return vcvt_f32_f16(loadUnalignedF16x4(a)); }
  static Scales4 scales4(Scales4 a, const __fp16* w) { return vmulq_f32(a, vcvt_f32_f16(loadUnalignedF16x4(w))); }
  template <int L>
  static Scale lane(Scales4 s) { return vgetq_lane_f32(s, L); }
  static Scale scale1(__fp16 a, __fp16 w) { return static_cast<float>(a) * static_cast<float>(w); }
  static void add(Vec& acc, int32x4_t lanes, Scale s) { acc = vaddq_f32(acc, vmulq_n_f32(vcvtq_f32_s32(lanes), s)); }
  static Out finish(Vec a, Out bias) {
    return ((vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1)) + (vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3))) + bias;
  }
};

}  // namespace
}  // namespace nolkllm
