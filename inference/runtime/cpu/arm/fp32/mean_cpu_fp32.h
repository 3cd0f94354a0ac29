// The fp32 leaf of Mean.
#pragma once

#include "inference/runtime/cpu/op/mean_cpu.h"

namespace nolkllm {

class MeanCPUFP32 : public MeanCPU {
 public:
  using MeanCPU::MeanCPU;
  // Axis 0: every channel averaged over all images and pixels (NCHW or NC4HW4); other axes: every
  // channel of every image over its plane (NC4HW4 only, else -2, logged). Sums are plain float
  // additions in memory order, divided once.
  int forward() override;
};

}  // namespace nolkllm
