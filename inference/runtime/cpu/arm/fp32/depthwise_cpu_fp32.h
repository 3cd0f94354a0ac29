// The fp32 leaf of Depthwise on NC4HW4 data: the kernel [1, C, KH, KW] held in NC4HW4 order (4 weights,
// one per channel of a block, per tap) and the bias in whole blocks. A 3x3 kernel with dilation 1 and
// stride 1 or 2 on both axes convolves the blocks' planes by the 3x3 plane kernels, bias and ReLU or
// ReLU6 included (depthwise_3x3_fp32.h); otherwise border pixels go through the window kernel over
// their clipped window, the interior through one row-kernel call per channel block.
#pragma once

#include "inference/runtime/cpu/arm/fp32/depthwise_3x3_fp32.h"
#include "inference/runtime/cpu/op/depthwise_cpu.h"

namespace nolkllm {

class DepthwiseCPUFP32 : public DepthwiseCPU {
 public:
  // Checks that the kernel has no channel multiplier and that the kernel and bias extents the forward
  // reads lie in their tensors; invalid (logged) otherwise.
  // An activation code doActivation does not compute is refused here (fusedActivationComputes).
  DepthwiseCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::DepthwiseParam& param, Runtime* runtime);

  // Every image of the batch, the bias and activation applied as Conv2d applies them. -1 (logged) for a
  // layout other than NC4HW4.
  int forward() override;
  // The base shape, then the 3x3 road's padded rows or planes in scratch (one set per thread).
  int resize() override;

 private:
  bool threeByThree() const;
  Depthwise3x3Plane planeOf() const;
  int forwardThreeByThree(const Fp32Forward& f);

  std::vector<float> zero_bias_;  // the 3x3 planes' bias where the op has none
};

}  // namespace nolkllm
