/*
 * Applies one fused activation code to a whole fp32 output. The constructor marks the layer
 * invalid when doActivation cannot compute the code. forward fetches the input and output blocks
 * sized by the output's element count, then either copies the input (code 0) or hands both blocks
 * to doActivation.
 */
#include "inference/runtime/cpu/arm/fp32/activation_cpu_fp32.h"

#include <cstring>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"

namespace nolkllm {

ActivationCPUFP32::ActivationCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::ActivationParam& param,
                                     Runtime* runtime)
    : ActivationCPU(inputs, outputs, weights, param, runtime) {
  valid_ = valid_ && fusedActivationComputes(activation_);
}

int ActivationCPUFP32::forward() {
  NOLK_LOGD("ActivationCPUFP32::forward\n");
  const int64_t count = top_->count_;
  auto* dst = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* src = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  if (dst == nullptr || src == nullptr) return -1;
  if (activation_ == 0) {
    // memmove is used because the blocks may overlap, and nothing is copied when they are the same
    // array or empty.
    if (dst != src && count > 0) std::memmove(dst, src, static_cast<size_t>(count) * sizeof(float));
    return 0;
  }
  doActivation(activation_, dst, src, count);
  return 0;
}

}  // namespace nolkllm
