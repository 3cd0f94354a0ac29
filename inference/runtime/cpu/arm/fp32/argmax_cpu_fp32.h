// The fp32 leaf of ArgMax over the channels of NC4HW4 data.
#pragma once

#include "inference/runtime/cpu/op/argmax_cpu.h"

namespace nolkllm {

class ArgMaxCPUFP32 : public ArgMaxCPU {
 public:
  using ArgMaxCPU::ArgMaxCPU;
  // Every pixel of every image: the first channel holding the largest value (NaN never wins; -1 when
  // no value beats -FLT_MAX), written to all 4 lanes of the output's block. -2 (logged) for an axis
  // other than 3 or a layout other than NC4HW4.
  int forward() override;
};

}  // namespace nolkllm
