/*
 * Averages the input's channels. Axis 0 gives one value per channel over all images and pixels.
 * Any other axis gives one value per channel of each image over its plane, computed four lanes at
 * a time with NEON. The output holds width floats per output image.
 */
#include "inference/runtime/cpu/arm/fp32/mean_cpu_fp32.h"

#include <arm_neon.h>

#include <cstdlib>
#include <vector>

#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

int MeanCPUFP32::forward() {
  const int64_t n = std::abs(bottom_->dim(0)), c = bottom_->dim(1);
  const int64_t plane = static_cast<int64_t>(bottom_->dim(2)) * bottom_->dim(3);
  const bool blocked = data_format_ == 1;
  // Only the axis-0 path handles NCHW; the NEON path assumes 4-lane blocks, so any other layout
  // returns -2 here.
  if (axis_ != 0 && checkNC4HW4("MeanCPUFP32", data_format_) != 0) return -2;
  // Channel k of image i at pixel p sits at i * image + k * channel_step + p * pixel_step (+ lane).
  const int64_t width = blocked ? (c + 3) / 4 * 4 : c;
  const int64_t image = width * plane;
  const int64_t out_images = axis_ == 0 ? 1 : n;
  auto* dst = static_cast<float*>(blockData(top_, out_images * width, sizeof(float), "forward"));
  const auto* src = static_cast<const float*>(blockData(bottom_, n * image, sizeof(float), "forward"));
  if (dst == nullptr || src == nullptr) return -1;
  if (axis_ != 0) {
    const float32x4_t count = vdupq_n_f32(static_cast<float>(plane));
    // Each 4-wide block is contiguous over its plane, so block k of image i is b = i * width / 4 +
    // k.
    for (int64_t b = 0; b < n * width / 4; ++b) {
      float32x4_t sum = vdupq_n_f32(0.0f);
      for (int64_t p = 0; p < plane; ++p) sum = vaddq_f32(sum, vld1q_f32(src + (b * plane + p) * 4));
      vst1q_f32(dst + b * 4, vdivq_f32(sum, count));
    }
    return 0;
  }
  std::vector<float> sums(static_cast<size_t>(width), 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < width; ++k) {
      // Blocked: channel k starts in block k / 4 at lane k % 4 and steps 4 floats per pixel. NCHW:
      // channel k is one contiguous plane.
      const float* at = blocked ? src + i * image + k / 4 * plane * 4 + k % 4 : src + i * image + k * plane;
      const int64_t step = blocked ? 4 : 1;
      for (int64_t p = 0; p < plane; ++p) sums[k] += at[p * step];
    }
  }
  // One divisor, n * plane, serves every channel; for example, 2 images of 3x3 divide each sum by
  // 18.
  const float count = static_cast<float>(n * plane);
  for (int64_t k = 0; k < width; ++k) dst[k] = sums[k] / count;
  return 0;
}

}  // namespace nolkllm
