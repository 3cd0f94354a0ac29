// Pooling (op type 7): the maximum or the average over sliding windows of each channel; the output
// size and the split of the pads follow the model's source framework.
#pragma once

#include <vector>

#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class PoolingCPU : public ClassicOperator {
 public:
  // Parameters: 0 pads (top, right, bottom, left), 1 strides and 2 kernel size (entries 2 and 3 height
  // and width; absent: pads 0, strides 1, kernel 1), 3 the activation code, 4 padding method (0 is
  // SAME), 5 pooling type (fp32: 1 max, anything else average; 8-bit: 0 average, anything else max).
  // Invalid for a vector of fewer than 4 entries or a stride or kernel size of 0.
  PoolingCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
             const lite::PoolingParam& param, Runtime* runtime);

  // Output [N, C, out_h, out_w]:
  // - pytorch and onnx: the pads re-split with the extra row and column at the top and the left, caffe
  //   with the extra at the bottom and the right; out = (in + pads - kernel) / stride + 1;
  // - other frameworks, SAME: ceil(in / stride); otherwise ceil((in + 1 - kernel) / stride), pads kept.
  // -1 (logged) when an axis holds no window.
  int resize() override;

 protected:
  // The windows over the input plane that give the output plane, as the family's leaves walk them.
  ConvGeometryFp32 windowGeometry() const;

  bool same_ = false;
  int activation_ = 0;
  int pooling_type_ = 0;
  std::vector<int> pads_{0, 0, 0, 0};
  std::vector<int> strides_{1, 1, 1, 1};
  std::vector<int> kernel_{1, 1, 1, 1};
};

class PoolingCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
