/*
 * NEON kernels over NC4HW4 blocks. The per-channel kernels go through perChannel, which loads a
 * block's 4 parameter lanes once and applies a lambda to each pixel. The add kernels go through
 * addRows, which walks strided rows of 4-float pixels. Every pixel is loaded before the store to
 * the same address, so dst may equal the source.
 */
#include "inference/runtime/cpu/arm/fp32/elementwise_fp32.h"

#include <arm_neon.h>

#include "inference/runtime/cpu/arm/fp32/activation_lanes_fp32.h"

namespace nolkllm {

namespace {

// Per block: its 4 parameters held in registers, 8 pixels per step while 8 remain, then single pixels;
// `op` maps the pixel x given the block's parameters p and q.
template <class Op>
void perChannel(float* dst, const float* src, const float* p, const float* q, size_t planeSize,
                size_t channelBlocks, Op op) {
  for (size_t b = 0; b < channelBlocks; ++b) {
    const float32x4_t pb = vld1q_f32(p + 4 * b);
    // Only the scale-only kernels pass a null q. Their lambdas ignore the third argument, so the
    // zero vector is never used.
    const float32x4_t qb = q != nullptr ? vld1q_f32(q + 4 * b) : vdupq_n_f32(0.0f);
    const float* s = src + 4 * b * planeSize;
    float* d = dst + 4 * b * planeSize;
    size_t i = 0;
    // For example, planeSize 13 takes one 8-pixel step, then 5 single pixels. All 8 loads come
    // before the stores, which keeps in-place calls correct.
    for (; i + 8 <= planeSize; i += 8, s += 32, d += 32) {
      float32x4_t v[8];
      for (int k = 0; k < 8; ++k) v[k] = vld1q_f32(s + 4 * k);
      for (int k = 0; k < 8; ++k) vst1q_f32(d + 4 * k, op(v[k], pb, qb));
    }
    for (; i < planeSize; ++i, s += 4, d += 4) vst1q_f32(d, op(vld1q_f32(s), pb, qb));
  }
}

// This is a separate multiply and add, not a fused multiply-add, so the result is rounded twice.
float32x4_t affine(float32x4_t x, float32x4_t scale, float32x4_t bias) {
  return vaddq_f32(vmulq_f32(x, scale), bias);
}

template <class Op>
void addRows(float* dst, const float* a, const float* b, size_t width, size_t dstStride, size_t aStride,
             size_t bStride, size_t height, Op op) {
  // Strides are in floats. Height 1 with strides 0 covers a whole tensor as one row.
  for (size_t r = 0; r < height; ++r, dst += dstStride, a += aStride, b += bStride) {
    size_t i = 0;
    // For example, width 6 runs one group of 4 pixels, then 2 single pixels. Pixel i sits at 4 * i
    // from the row start.
    for (; i + 4 <= width; i += 4) {
      float32x4_t v[4];
      for (int k = 0; k < 4; ++k) v[k] = op(vaddq_f32(vld1q_f32(a + 4 * (i + k)), vld1q_f32(b + 4 * (i + k))));
      for (int k = 0; k < 4; ++k) vst1q_f32(dst + 4 * (i + k), v[k]);
    }
    for (; i < width; ++i) vst1q_f32(dst + 4 * i, op(vaddq_f32(vld1q_f32(a + 4 * i), vld1q_f32(b + 4 * i))));
  }
}

}  // namespace

void scaleBiasFp32ForNC4HW4(float* dst, const float* src, const float* bias, const float* scale, size_t planeSize,
                            size_t channelBlocks) {
  // scale becomes p and bias becomes q, even though the public signature lists bias before scale.
  perChannel(dst, src, scale, bias, planeSize, channelBlocks, affine);
}

void scaleBiasReluFp32ForNC4HW4(float* dst, const float* src, const float* bias, const float* scale,
                                size_t planeSize, size_t channelBlocks) {
  perChannel(dst, src, scale, bias, planeSize, channelBlocks,
             [](float32x4_t x, float32x4_t s, float32x4_t c) { return reluLanes(affine(x, s, c)); });
}

void scaleBiasRelu6Fp32ForNC4HW4(float* dst, const float* src, const float* bias, const float* scale,
                                 size_t planeSize, size_t channelBlocks) {
  perChannel(dst, src, scale, bias, planeSize, channelBlocks,
             [](float32x4_t x, float32x4_t s, float32x4_t c) { return relu6Lanes(affine(x, s, c)); });
}

void scaleFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize, size_t channelBlocks) {
  // A null q leaves the bias slot to the unused zero vector.
  perChannel(dst, src, scale, nullptr, planeSize, channelBlocks,
             [](float32x4_t x, float32x4_t s, float32x4_t) { return vmulq_f32(x, s); });
}

void scaleReluFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize,
                            size_t channelBlocks) {
  perChannel(dst, src, scale, nullptr, planeSize, channelBlocks,
             [](float32x4_t x, float32x4_t s, float32x4_t) { return reluLanes(vmulq_f32(x, s)); });
}

void scaleHardSwishFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize,
                                 size_t channelBlocks) {
  perChannel(dst, src, scale, nullptr, planeSize, channelBlocks, [](float32x4_t x, float32x4_t s, float32x4_t) {
    const float32x4_t t = vmulq_f32(x, s);
    // For example, t = 1 gives min(4, 6) / 6 * 1, about 0.667.
    return vmulq_f32(hardSigmoidLanes(t), t);
  });
}

void scaleHardSigmoidFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize,
                                   size_t channelBlocks) {
  perChannel(dst, src, scale, nullptr, planeSize, channelBlocks,
             [](float32x4_t x, float32x4_t s, float32x4_t) { return hardSigmoidLanes(vmulq_f32(x, s)); });
}

void preluFp32ForNC4HW4(float* dst, const float* src, const float* slope, size_t planeSize, size_t channelBlocks) {
  // The mask selects the product lane by lane. With slope 0.1, x = -2 gives -0.2, and x = 3 stays
  // 3.
  const auto prelu = [](float32x4_t x, float32x4_t s) { return vbslq_f32(vclezq_f32(x), vmulq_f32(x, s), x); };
  for (size_t b = 0; b < channelBlocks; ++b) {
    const float32x4_t s = vld1q_f32(slope + 4 * b);
    const float* in = src + 4 * b * planeSize;
    float* out = dst + 4 * b * planeSize;
    size_t i = 0;
    // Groups of 4 pixels come first, then a single-pixel tail.
    for (; i + 4 <= planeSize; i += 4, in += 16, out += 16) {
      float32x4_t v[4];
      for (int k = 0; k < 4; ++k) v[k] = prelu(vld1q_f32(in + 4 * k), s);
      for (int k = 0; k < 4; ++k) vst1q_f32(out + 4 * k, v[k]);
    }
    for (; i < planeSize; ++i, in += 4, out += 4) vst1q_f32(out, prelu(vld1q_f32(in), s));
  }
}

void addFp32ForNC4HW4(float* dst, const float* a, const float* b, size_t width, size_t dstStride, size_t aStride,
                      size_t bStride, size_t height) {
  // The identity lambda makes this a plain sum.
  addRows(dst, a, b, width, dstStride, aStride, bStride, height, [](float32x4_t t) { return t; });
}

void addReluFp32ForNC4HW4(float* dst, const float* a, const float* b, size_t width, size_t dstStride,
                          size_t aStride, size_t bStride, size_t height) {
  // ReLU is applied to each summed pixel before its store.
  addRows(dst, a, b, width, dstStride, aStride, bStride, height, reluLanes);
}

}  // namespace nolkllm
