// The 8-bit leaves of Softmax share one forward: a softmax along one axis of a 4-D NCHW or NC8HW8
// tensor entirely in 32-bit fixed point. The output quantisation is fixed by the arithmetic: scale 1/256,
// zero point 0 (uint8) or -128 (int8); the output's own quantisation is not read.
#pragma once

#include <memory>

#include "inference/runtime/cpu/op/quant_layer_utils.h"
#include "inference/runtime/cpu/op/softmax_cpu.h"

namespace nolkllm {

template <class T>
class SoftmaxCPU8Bit : public SoftmaxCPU {
 public:
  // Invalid (logged) for an input scale below 2^-27, whose multiplier would need a right shift.
  SoftmaxCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                 const lite::SoftmaxParam& param, Runtime* runtime);

  // Every row along the axis, whatever the layout. A layout other than NCHW and NC8HW8 computes nothing
  // and returns 0; -1 (logged) for an input that is not 4-D, an axis outside 0..3 or buffers too small.
  int forward() override;

 private:
  std::unique_ptr<SoftmaxQuantParams> params_;
};

extern template class SoftmaxCPU8Bit<int8_t>;
extern template class SoftmaxCPU8Bit<uint8_t>;

}  // namespace nolkllm
