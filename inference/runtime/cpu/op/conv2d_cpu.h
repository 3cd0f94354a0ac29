// Conv2d (op type 1): a 2-D convolution with a constant kernel [Cout, Cin, KH, KW], an optional bias and
// a fused activation.
#pragma once

#include "inference/runtime/cpu/op/convolution_cpu.h"

namespace nolkllm {

class Conv2dCPU : public ConvolutionCPU {
 public:
  // Parameters 0 pads, 1 strides, 2 dilations, 3 activation, 4 use bias, 5 padding method (0 SAME).
  Conv2dCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            const lite::Conv2dParam& param, Runtime* runtime);

  // [N, Cout, Ho, Wo]. A caffe or onnx convolution whose 1x1 kernel takes all C*H*W values of an image
  // (H not 1) is a fully-connected layer flattened into one pixel: [N, Cout, 1, 1]. Any other kernel
  // must take the input's channels.
  int resize() override;

 protected:
  // The flattened fully-connected case for the current input.
  bool flattensInput() const;
  // A 1x1 kernel at unit stride without pads: output pixel p reads input pixel p (the 1x1 roads).
  bool pointwise() const;
  // A 1x1 kernel without pads at any stride: output pixel (y, x) reads input pixel (y * sh, x * sw).
  bool oneByOne() const;

  bool is_fully_connected_ = false;
  bool conv1x1_ = false;
};

class Conv2dCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
