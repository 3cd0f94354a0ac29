/*
 * Adds two fp32 inputs element by element after checkSameInputShapes accepts them. The NC4HW4 add
 * kernel runs over whole groups of four floats, and a scalar loop covers the remainder. ReLU is
 * fused into both paths for code 1, and ReLU6 is applied afterwards in place for code 2.
 */
#include "inference/runtime/cpu/arm/fp32/add_cpu_fp32.h"

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/elementwise_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

int AddCPUFP32::forward() {
  if (const int result = checkSameInputShapes("cmake/../inference/runtime/cpu/arm/fp32/add_cpu_fp32", "AddCPUFP32",
                                              bottom_, bottom2_);
      result != 0) {
    return result;
  }
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* a = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  const auto* b = static_cast<const float*>(blockData(bottom2_, count, sizeof(float), "forward"));
  if (y == nullptr || a == nullptr || b == nullptr) return -1;
  if (data_format_ == 1) NOLK_LOGD("nolkllm::NC4HW4 addForward");
  // Whole pixels of 4 floats through the kernel; an NCHW count that is not a multiple of 4 ends in a
  // scalar tail.
  const size_t pixels = static_cast<size_t>(count) / 4;
  if (activation_ == 1) {
    NOLK_LOGD("MatrixAddRelu!");
    addReluFp32ForNC4HW4(y, a, b, pixels, 0, 0, 0, 1);
  } else {
    addFp32ForNC4HW4(y, a, b, pixels, 0, 0, 0, 1);
  }
  for (int64_t i = static_cast<int64_t>(pixels) * 4; i < count; ++i) {
    y[i] = a[i] + b[i];
    if (activation_ == 1 && y[i] < 0.0f) y[i] = 0.0f;
  }
  // This runs after the tail so the clamp covers every element from both the kernel and the tail.
  if (activation_ == 2) doActivation(2, y, y, count);
  return 0;
}

}  // namespace nolkllm
