/*
 * Float equality of two same-shaped inputs over every element, written as 1.0 or 0.0. The vector
 * loop handles 4 elements at a time, and a scalar tail handles the rest.
 */
#include "inference/runtime/cpu/arm/fp32/equal_cpu_fp32.h"

#include <arm_neon.h>

#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

int EqualCPUFP32::forward() {
  if (const int result = checkSameInputShapes("cmake/../inference/runtime/cpu/arm/fp32/equal_cpu_fp32",
                                              "EqualCPUFP32", bottom_, bottom2_);
      result != 0) {
    return result;
  }
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* a = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  const auto* b = static_cast<const float*>(blockData(bottom2_, count, sizeof(float), "forward"));
  if (y == nullptr || a == nullptr || b == nullptr) return -1;
  const float32x4_t one = vdupq_n_f32(1.0f);
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32x4_t same = vceqq_f32(vld1q_f32(a + i), vld1q_f32(b + i));
    // vceqq sets every bit of a lane that compares equal. ANDing with the bits of 1.0f then leaves
    // 1.0f or all-zero bits, which is 0.0f. NaN lanes give 0, and -0 against +0 gives 1.
    vst1q_f32(y + i, vreinterpretq_f32_u32(vandq_u32(same, vreinterpretq_u32_f32(one))));
  }
  for (; i < count; ++i) y[i] = a[i] == b[i] ? 1.0f : 0.0f;
  return 0;
}

}  // namespace nolkllm
