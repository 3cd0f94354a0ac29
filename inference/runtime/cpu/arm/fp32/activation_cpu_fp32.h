// The fp32 leaf of Activation: doActivation over the whole output.
#pragma once

#include "inference/runtime/cpu/op/activation_cpu.h"

namespace nolkllm {

class ActivationCPUFP32 : public ActivationCPU {
 public:
  // Invalid (doActivation's message logged) for a code doActivation does not compute (3, 9 to 12).
  ActivationCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::ActivationParam& param, Runtime* runtime);
  // Code 0 copies the input, so the output never keeps stale data.
  int forward() override;
};

}  // namespace nolkllm
