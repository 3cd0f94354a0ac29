/*
 * Runs fp32 BatchNorm over NC4HW4 images. The constructor rejects activation codes that
 * doActivation cannot compute. forward fetches the output, input, scale and bias, then runs one
 * kernel per image. Codes 1 and 2 pick the kernel with ReLU or ReLU6 fused; every other code uses
 * the plain kernel and then passes the whole output through doActivation in place.
 */
#include "inference/runtime/cpu/arm/fp32/batchnorm_cpu_fp32.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/elementwise_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

BatchNormCPUFP32::BatchNormCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::BatchNormParam& param, Runtime* runtime)
    : BatchNormCPU(inputs, outputs, weights, param, runtime) {
  valid_ = valid_ && fusedActivationComputes(activation_);
}

int BatchNormCPUFP32::forward() {
  NOLK_LOGD("BatchNormCPUFP32::forward\n");
  // The image count is the absolute value of dim 0. Channels are rounded up to whole blocks of
  // four, so 6 channels give 2 blocks (8 lanes).
  const int n = std::abs(top_->dim(0)), blocks = (top_->dim(1) + 3) / 4;
  const size_t plane = static_cast<size_t>(top_->dim(2)) * top_->dim(3);
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* x = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  // Scale and bias must hold blocks * 4 floats, so the padding lanes of the last block need values
  // as well.
  const float* scale = floatTensorData("BatchNormCPUFP32", scale_, blocks * 4, "forward");
  const float* bias = floatTensorData("BatchNormCPUFP32", bias_, blocks * 4, "forward");
  if (y == nullptr || x == nullptr || scale == nullptr || bias == nullptr) return -1;
  const auto kernel = activation_ == 1   ? scaleBiasReluFp32ForNC4HW4
                      : activation_ == 2 ? scaleBiasRelu6Fp32ForNC4HW4
                                         : scaleBiasFp32ForNC4HW4;
  // Floats per image: blocks * plane * 4. For example, 2 blocks of a 3x3 plane give 72.
  const size_t image = blocks * plane * 4;
  for (int i = 0; i < n; ++i) kernel(y + i * image, x + i * image, bias, scale, plane, blocks);
  // Codes 1 and 2 were applied inside the kernel. Any other code, 0 included, goes to doActivation
  // in place over all count elements.
  if (activation_ != 1 && activation_ != 2) doActivation(activation_, y, y, count);
  return 0;
}

}  // namespace nolkllm
