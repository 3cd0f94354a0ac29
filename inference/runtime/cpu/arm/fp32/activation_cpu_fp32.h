// The fp32 leaf of Activation: doActivation over the whole output.
#pragma once

#include "inference/runtime/cpu/op/activation_cpu.h"

namespace nolkllm {

class ActivationCPUFP32 : public ActivationCPU {
 public:
  using ActivationCPU::ActivationCPU;
  // Code 0 copies the input, so the output never keeps stale data. A code doActivation does not compute
  // (3, 9 to 12) logs its message and fails with -1.
  int forward() override;
};

}  // namespace nolkllm
