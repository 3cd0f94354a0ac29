// The fp32 leaf of DepthDeConv2D on NC4HW4 data: a fixed upsampling. Each input pixel of each channel
// is added, with unit weight, to the kh x kw output window whose top-left corner is its position times
// the strides; overlapping windows add up and unreached pixels are 0. The kernel values, bias,
// activation and pads are not applied.
#pragma once

#include "inference/runtime/cpu/op/deconv2d_cpu.h"

namespace nolkllm {

class DepthDeConv2DCPUFP32 : public DepthDeConv2DCPU {
 public:
  // Warns when the model asks for a bias or an activation, which this upsampling does not apply.
  DepthDeConv2DCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                       std::vector<Tensor*>& weights, const lite::DepthDeConv2DParam& param, Runtime* runtime);
  // Every image. -1 (logged) for another layout or an output of other images or channels than the input.
  int forward() override;
};

}  // namespace nolkllm
