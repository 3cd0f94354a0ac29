// The fp32 leaf of BatchNorm.
#pragma once

#include "inference/runtime/cpu/op/batchnorm_cpu.h"

namespace nolkllm {

class BatchNormCPUFP32 : public BatchNormCPU {
 public:
  // Invalid (doActivation's message logged) for an activation code doActivation does not compute.
  BatchNormCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::BatchNormParam& param, Runtime* runtime);
  // Every image: the affine step with ReLU (code 1) or ReLU6 (code 2) fused; any other code follows over
  // the output.
  int forward() override;
};

}  // namespace nolkllm
