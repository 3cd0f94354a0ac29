/*
 * Applies PReLU with one slope per channel: non-positive inputs are multiplied by their channel's
 * slope, and others pass through. NC4HW4 images go through preluFp32ForNC4HW4, and NCHW data is
 * handled element by element.
 */
#include "inference/runtime/cpu/arm/fp32/prelu_cpu_fp32.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/elementwise_fp32.h"

namespace nolkllm {

int PreluCPUFP32::forward() {
  NOLK_LOGD("PreluCPUFP32::forward\n");
  const int n = std::abs(top_->dim(0)), c = top_->dim(1);
  const int64_t plane = static_cast<int64_t>(top_->dim(2)) * top_->dim(3);
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* x = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  if (y == nullptr || x == nullptr) return -1;
  const float* slope = slopes_.data();
  if (data_format_ == 1) {
    const int blocks = (c + 3) / 4;
    const int64_t image = blocks * plane * 4;
    for (int i = 0; i < n; ++i) preluFp32ForNC4HW4(y + i * image, x + i * image, slope, plane, blocks);
    return 0;
  }
  NOLK_LOGD("nolkllm::NCHW preluForward");
  for (int64_t i = 0; i < count; ++i) {
    const float v = x[i];
    // In NCHW, element i belongs to channel (i / plane) % c; for example, with plane 4 and c 3, i
    // = 13 uses slope 0. Zero takes the slope branch, which still yields zero for a finite slope.
    y[i] = v <= 0.0f ? slope[(i / plane) % c] * v : v;
  }
  return 0;
}

}  // namespace nolkllm
