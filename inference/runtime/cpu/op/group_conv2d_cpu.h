// GroupConv2D (op type 102): input and output channels split into `group` equal groups, each output
// group convolved with its own input group; kernel [Cout, Cin / group, KH, KW].
#pragma once

#include "inference/runtime/cpu/op/convolution_cpu.h"

namespace nolkllm {

class GroupConv2DCPU : public ConvolutionCPU {
 public:
  // Parameters 0 group, 1 pads, 2 strides, 3 dilations, 4 activation, 5 use bias; no padding method, so
  // frameworks without explicit pads always take the VALID rule. A group below 1 is refused.
  GroupConv2DCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                 const lite::GroupConv2DParam& param, Runtime* runtime);

  // [N, Cout, Ho, Wo]; the group must divide both channel counts and the kernel take C / group channels.
  int resize() override;

 protected:
  int group_ = 1;
  // ceil(output / input) of the heights and of the widths the feature maps had at creation (0 for an
  // empty input).
  int height_ratio_ = 0;
  int width_ratio_ = 0;
};

class GroupConv2DCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
