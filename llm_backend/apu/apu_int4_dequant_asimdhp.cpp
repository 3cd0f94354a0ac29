// Int4 kernel with 8-lane half-precision arithmetic (built with the FP16 extension, called only on cores
// that have it).
#include <arm_neon.h>

#include "llm_backend/apu/apu_int4_dequant.h"

namespace qel {
namespace {

void store8(int type, int8x8_t nibbles_minus8, float16x8_t scale, float32x4_t factor, uint16_t* out) {
  const float16x8_t w = vmulq_f16(vcvtq_f16_s16(vmovl_s8(nibbles_minus8)), scale);
  if (type == 1) {
    vst1q_u16(out, vreinterpretq_u16_f16(w));
    return;
  }
  const float32x4_t lo = vmulq_f32(vcvt_f32_f16(vget_low_f16(w)), factor);
  const float32x4_t hi = vmulq_f32(vcvt_high_f32_f16(w), factor);
  const float16x8_t h = vcvt_high_f16_f32(vcvt_f16_f32(lo), hi);
  vst1q_u16(out, vreinterpretq_u16_s16(vcvtnq_s16_f16(h)));
}

}  // namespace

void dequant_int4_blocks_asimdhp(int type, const uint8_t* packed, const half* scales, uint16_t* out,
                                 int blocks, float factor) {
  const uint8x16_t low_mask = vdupq_n_u8(0xF);
  const int8x16_t eight = vdupq_n_s8(8);
  const float32x4_t f = vdupq_n_f32(factor);
  for (int b = 0; b < blocks; ++b) {
    const uint8x16_t bytes = vld1q_u8(packed + b * 16);
    // Value 2k is the low nibble of byte k and 2k + 1 its high nibble: interleave them.
    const uint8x16x2_t v = vzipq_u8(vandq_u8(bytes, low_mask), vshrq_n_u8(bytes, 4));
    const int8x16_t first = vsubq_s8(vreinterpretq_s8_u8(v.val[0]), eight);
    const int8x16_t second = vsubq_s8(vreinterpretq_s8_u8(v.val[1]), eight);
    const float16x8_t scale = vdupq_n_f16(scales[b]);
    uint16_t* dst = out + b * 32;
    store8(type, vget_low_s8(first), scale, f, dst);
    store8(type, vget_high_s8(first), scale, f, dst + 8);
    store8(type, vget_low_s8(second), scale, f, dst + 16);
    store8(type, vget_high_s8(second), scale, f, dst + 24);
  }
}

}  // namespace qel
