// The fp32 leaf of GroupConv2D on NC4HW4 data, on the general road of the convolution leaf: each output
// block reads the input blocks of its group only, with weights pre-blocked as Conv2d's over the group's
// input channels. Each group must hold whole channel blocks (a single group holds any count).
#pragma once

#include "inference/runtime/cpu/op/group_conv2d_cpu.h"

namespace nolkllm {

class GroupConv2DCPUFP32 : public GroupConv2DCPU {
 public:
  // Checks the activation code and that the kernel and bias extents the forward reads lie in their
  // tensors; invalid (logged) otherwise.
  GroupConv2DCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                     const lite::GroupConv2DParam& param, Runtime* runtime);

  // The family's shape; -1 (logged) when groups would split a channel block.
  int resize() override;
  // Every image of the batch. Activations 0, 1 and 2, with or without a bias; any other code returns -2
  // (logged) with the output untouched, as does a layout other than NC4HW4 (-1).
  int forward() override;
};

}  // namespace nolkllm
