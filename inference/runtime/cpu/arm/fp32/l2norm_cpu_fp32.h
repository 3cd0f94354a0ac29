// The fp32 leaf of L2Norm.
#pragma once

#include "inference/runtime/cpu/op/l2norm_cpu.h"

namespace nolkllm {

class L2NormCPUFP32 : public L2NormCPU {
 public:
  // Invalid (doActivation's message logged) for an activation code doActivation does not compute.
  L2NormCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::L2NormParam& param, Runtime* runtime);
  // Every image divided by the square root of the sum of its squares (padding lanes left out of the
  // sum; an all-zero image gives NaN), then the activation.
  int forward() override;
};

}  // namespace nolkllm
