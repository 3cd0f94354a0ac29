// The fp32 leaf of Prelu.
#pragma once

#include "inference/runtime/cpu/op/prelu_cpu.h"

namespace nolkllm {

class PreluCPUFP32 : public PreluCPU {
 public:
  using PreluCPU::PreluCPU;
  // Every image, NC4HW4 through the kernel and NCHW element by element.
  int forward() override;
};

}  // namespace nolkllm
