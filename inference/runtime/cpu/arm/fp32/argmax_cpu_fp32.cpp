/*
 * For each image and pixel of NC4HW4 data, finds the index of the channel with the largest value
 * and stores it as a float in all four lanes of that pixel's single output block.
 */
#include "inference/runtime/cpu/arm/fp32/argmax_cpu_fp32.h"

#include <cfloat>
#include <cstdlib>

#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

int ArgMaxCPUFP32::forward() {
  NOLK_LOGD("ArgMaxCPUFP32::forward\n");
  if (axis_ != 3) {
    NOLK_LOGE_F("forward", "ArgMaxNeon: argmax neon only support channel.");
    return -2;
  }
  if (checkNC4HW4("ArgMaxCPUFP32", data_format_) != 0) return -2;
  const int64_t n = std::abs(bottom_->dim(0)), c = bottom_->dim(1);
  const int64_t plane = static_cast<int64_t>(bottom_->dim(2)) * bottom_->dim(3);
  // Input images hold ceil(C/4) blocks of plane * 4 floats, and channel k sits in block k / 4,
  // lane k % 4. For example, C = 5 on a 2 x 2 plane gives 8 * 4 = 32 input floats and 16 output
  // floats per image.
  const int64_t in_image = (c + 3) / 4 * 4 * plane, out_image = 4 * plane;
  auto* dst = static_cast<float*>(blockData(top_, n * out_image, sizeof(float), "forward"));
  const auto* src = static_cast<const float*>(blockData(bottom_, n * in_image, sizeof(float), "forward"));
  if (dst == nullptr || src == nullptr) return -1;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t p = 0; p < plane; ++p) {
      float best = -FLT_MAX;
      int64_t index = -1;
      for (int64_t k = 0; k < c; ++k) {
        const float v = src[i * in_image + (k / 4 * plane + p) * 4 + k % 4];
        if (v > best) {
          best = v;
          index = k;
        }
      }
      for (int lane = 0; lane < 4; ++lane) dst[i * out_image + p * 4 + lane] = static_cast<float>(index);
    }
  }
  return 0;
}

}  // namespace nolkllm
