// The fp32 leaf of InstanceNorm.
#pragma once

#include "inference/runtime/cpu/op/instancenorm_cpu.h"

namespace nolkllm {

class InstanceNormCPUFP32 : public InstanceNormCPU {
 public:
  // Invalid (doActivation's message logged) for an activation code doActivation does not compute.
  InstanceNormCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                      std::vector<Tensor*>& weights, const lite::InstanceNormParam& param, Runtime* runtime);
  // Every image and channel block: mean and variance over the plane, the reciprocal square root of
  // variance + epsilon from the 8-bit hardware estimate, then gain and bias; ReLU (code 1) fused, any
  // other code over the output after.
  int forward() override;
};

}  // namespace nolkllm
