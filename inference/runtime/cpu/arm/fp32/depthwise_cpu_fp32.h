// The fp32 leaf of Depthwise on NC4HW4 data: the kernel [1, C, KH, KW] held in NC4HW4 order (4 weights,
// one per channel of a block, per tap) and the bias in whole blocks. Border pixels go through the window
// kernel over their clipped window, the interior through one row-kernel call per channel block.
#pragma once

#include "inference/runtime/cpu/op/depthwise_cpu.h"

namespace nolkllm {

class DepthwiseCPUFP32 : public DepthwiseCPU {
 public:
  // Checks that the kernel has no channel multiplier and that the kernel and bias extents the forward
  // reads lie in their tensors; invalid (logged) otherwise.
  DepthwiseCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::DepthwiseParam& param, Runtime* runtime);

  // Every image of the batch, the bias and activation applied as Conv2d applies them. -1 (logged) for a
  // layout other than NC4HW4.
  int forward() override;
};

}  // namespace nolkllm
