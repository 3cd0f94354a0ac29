// The fp32 leaf of L2Norm.
#pragma once

#include "inference/runtime/cpu/op/l2norm_cpu.h"

namespace nolkllm {

class L2NormCPUFP32 : public L2NormCPU {
 public:
  using L2NormCPU::L2NormCPU;
  // Every image divided by the square root of the sum of its squares (padding lanes left out of the
  // sum; an all-zero image gives NaN), then any code doActivation computes.
  int forward() override;
};

}  // namespace nolkllm
