// Accumulation of the 4-bit fp32 kernels, shared by the plain NEON and the dot-product translation units.
// Each unit instantiates them with its own integer block product (Dot, see int8_block_sums_neon.h), so
// the code lives in an unnamed namespace: the two instantiations are compiled for different instruction
// sets and must never be merged by the linker.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_neon.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_layout0_frame.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_layout2_frame.h"

#include "base/utils/unaligned.h"

namespace nolkllm {
namespace {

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

// Layout-2 accumulation of the fp32 leaf (see layout2Tokens): fp32 sums of the lane sums times the
// combined scales fp16(a * w) widened to fp32.
struct Fp32Tile {
  using Out = float;
  struct Acc {
    float32x4_t lo, hi;
  };

  static Acc start(const float* bias) { return {loadUnalignedF32x4(bias), loadUnalignedF32x4(bias + 4)}; }
  static void add(Acc& acc, float16x8_t ws, __fp16 a, int32x4_t lo, int32x4_t hi) {
    float32x4_t s_lo, s_hi;
    fp16Products(ws, a, &s_lo, &s_hi);
    acc.lo = vaddq_f32(acc.lo, vmulq_f32(s_lo, vcvtq_f32_s32(lo)));
    acc.hi = vaddq_f32(acc.hi, vmulq_f32(s_hi, vcvtq_f32_s32(hi)));
  }
  static void store(float* y, const Acc& acc) {
    vst1q_f32(y, acc.lo);
    vst1q_f32(y + 4, acc.hi);
  }
};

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
