/*
 * NEON kernels for depthwise convolution on NC4HW4 data, four channels per vector. The window
 * kernel computes one output pixel over any run of taps, clipped or not. The row kernel computes
 * rectangles of pixels in tiles of 8 plus single pixels for the rest. Both write raw sums, with no
 * bias or activation.
 */
#include "inference/runtime/cpu/arm/fp32/depthwise_fp32.h"

#include <arm_neon.h>

namespace nolkllm {

namespace {

// Output pixels [0, N) of one row, N accumulators so that each tap's weights load once for all of them.
template <int N>
void depthwiseTile(float* dst, const float* src, const float* weights, int64_t pixelStep, int64_t kernelWidth,
                   int64_t kernelHeight, int64_t tapStep, int64_t kernelRowStep) {
  // Each accumulator holds one output pixel's four channels.
  float32x4_t acc[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) acc[i] = vdupq_n_f32(0.0f);
  for (int64_t r = 0; r < kernelHeight; ++r) {
    const float* row = src + r * kernelRowStep;
    const float* w = weights + r * kernelWidth * 4;
    for (int64_t c = 0; c < kernelWidth; ++c) {
      const float32x4_t tap = vld1q_f32(w + 4 * c);
      const float* in = row + c * tapStep;
#pragma GCC unroll 8
      for (int i = 0; i < N; ++i) acc[i] = vfmaq_f32(acc[i], vld1q_f32(in + i * pixelStep), tap);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) vst1q_f32(dst + 4 * i, acc[i]);
}

}  // namespace

void depthwiseWindowFp32ForNC4HW4(float* dst, const float* src, const float* weights, uint64_t kernelWidth,
                                  uint64_t kernelHeight, int64_t weightRowStride, int64_t tapStep, int64_t rowStep) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  // With no columns there are no taps, and the pixel is stored as zeros.
  if (kernelWidth != 0) {
    for (uint64_t r = 0; r < kernelHeight; ++r) {
      const float* in = src + static_cast<int64_t>(r) * rowStep;
      // weightRowStride can exceed 4 * kernelWidth when the window is a clipped part of a wider
      // kernel.
      const float* w = weights + static_cast<int64_t>(r) * weightRowStride;
      for (uint64_t c = 0; c < kernelWidth; ++c) {
        acc = vfmaq_f32(acc, vld1q_f32(in), vld1q_f32(w));
        in += tapStep;
        w += 4;
      }
    }
  }
  vst1q_f32(dst, acc);
}

void depthwiseRowFp32ForNC4HW4(float* dst, const float* src, const float* weights, int64_t width, int64_t pixelStep,
                               int64_t kernelWidth, int64_t kernelHeight, int64_t tapStep, int64_t kernelRowStep,
                               int64_t height, int64_t srcRowStep, int64_t dstRowStep) {
  for (int64_t y = 0; y < height; ++y) {
    float* out = dst + y * dstRowStep;
    const float* in = src + y * srcRowStep;
    int64_t x = 0;
    // Tiles of 8 come first, then single pixels: a 13-pixel row runs one tile of 8 and 5 single
    // calls.
    for (; x + 8 <= width; x += 8) {
      depthwiseTile<8>(out + 4 * x, in + x * pixelStep, weights, pixelStep, kernelWidth, kernelHeight, tapStep,
                       kernelRowStep);
    }
    for (; x < width; ++x) {
      depthwiseTile<1>(out + 4 * x, in + x * pixelStep, weights, pixelStep, kernelWidth, kernelHeight, tapStep,
                       kernelRowStep);
    }
  }
}

}  // namespace nolkllm
