// The fp32 leaf of Equal.
#pragma once

#include "inference/runtime/cpu/op/equal_cpu.h"

namespace nolkllm {

class EqualCPUFP32 : public EqualCPU {
 public:
  using EqualCPU::EqualCPU;
  // y = a == b ? 1.0 : 0.0 (float equality) over every element, NC4HW4 padding lanes included. Inputs of
  // different shapes fail with -2.
  int forward() override;
};

}  // namespace nolkllm
