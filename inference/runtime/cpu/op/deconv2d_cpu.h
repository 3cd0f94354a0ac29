// DeConv2D (op type 97), a transposed convolution with a constant kernel [Cout, Cin, KH, KW], optional
// bias and fused activation, and DepthDeConv2D (op type 103), its per-channel upsampling form. fp32
// only; both refuse VALID padding.
#pragma once

#include "inference/runtime/cpu/op/convolution_cpu.h"

namespace nolkllm {

class DeConv2DCPU : public ConvolutionCPU {
 public:
  // Parameters 0 pads (top, right, bottom, left), 1 strides, 2 dilations, 3 activation, 4 use bias,
  // 5 padding method (0 SAME, anything else VALID).
  DeConv2DCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
              const lite::DeConv2DParam& param, Runtime* runtime);

  // With the dilated extent e = (K - 1) * d + 1 and the model's pads: caffe, pytorch and onnx give
  // e - pads + s * (H - 1) with the pads kept; other frameworks give s * H and split the total pad with
  // the extra one after. -2 (logged) for VALID padding, -1 for a kernel of other input channels or an
  // empty or oversized output.
  int resize() override;

 protected:
  // The expanded input the leaf convolves: the output extent plus the dilated kernel extent - 1.
  int64_t expandedHeight() const;
  int64_t expandedWidth() const;
};

class DepthDeConv2DCPU : public ConvolutionCPU {
 public:
  // The parameters of DeConv2D; the upsampling factors fh = ceil(Ho / H), fw = ceil(Wo / W) from the
  // shapes the model declares (0 for an empty input).
  DepthDeConv2DCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, const lite::DepthDeConv2DParam& param, Runtime* runtime);

  // caffe, pytorch and onnx: [N, C, fh * (H - 1) + 1, fw * (W - 1) + 1], pads kept; other frameworks
  // [N, C, fh * H, fw * W] with the pads re-split as DeConv2D's. -2 (logged) for VALID padding, -1 for a
  // kernel whose dim 0 is not the input's channel count or an empty or oversized output.
  int resize() override;

 protected:
  int factor_h_ = 0;
  int factor_w_ = 0;
};

class DeConv2DCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

class DepthDeConv2DCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
