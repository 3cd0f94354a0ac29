// Depthwise (op type 4): each channel convolved with its own kernel plane; kernel [_, C, KH, KW].
#pragma once

#include "inference/runtime/cpu/arm/quant8/depthwise_8bit.h"
#include "inference/runtime/cpu/op/convolution_cpu.h"

namespace nolkllm {

class DepthwiseCPU : public ConvolutionCPU {
 public:
  // Parameters as Conv2d: 0 pads, 1 strides, 2 dilations, 3 activation, 4 use bias, 5 padding method.
  DepthwiseCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               const lite::DepthwiseParam& param, Runtime* runtime);

  // [N, C, Ho, Wo] with C = kernel dim 1, which must be the input's channel count.
  int resize() override;

 protected:
  // What an 8-bit forward reads for the current shapes: sizes, pads, strides, dilations and thread
  // count into `d`, and the input and output data (NC8HW8 or NCHW). False (logged for `leaf`) for
  // another layout or feature maps without that memory.
  bool forward8Bit(const char* leaf, Depthwise8Bit& d, const void** src, void** dst) const;
  // The 8-bit leaves' resize: the base shape, then one padded plane of scratch per thread where the
  // NC8HW8 tiles read a padded copy (depthwise8BitScratchBytes).
  int resize8Bit();

  void* scratch_ = nullptr;
  size_t scratch_size_ = 0;

 private:
  // Sizes, pads, strides, dilations and thread count of the current shapes.
  Depthwise8Bit shape8Bit() const;
};

class DepthwiseCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
