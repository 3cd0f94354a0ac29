// The fp32 leaf of Add.
#pragma once

#include "inference/runtime/cpu/op/add_cpu.h"

namespace nolkllm {

class AddCPUFP32 : public AddCPU {
 public:
  using AddCPU::AddCPU;
  // a + b over every element, NC4HW4 padding lanes included; ReLU fused for code 1, a + b clamped to
  // [0, 6] for code 2, and no activation for the other codes. Inputs of different shapes fail with -2.
  int forward() override;
};

}  // namespace nolkllm
