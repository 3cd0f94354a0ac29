// Concat (op type 12): joins every input of the layer into one output, along the channels (axis 3 in
// the source model's NHWC numbering) or the rows (axis 1), then applies the layer's activation.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ConcatCPU : public ClassicOperator {
 public:
  // Parameter 0: the axis (an axis other than 1 or 3 is logged, the operator still created, and its
  // forward fails); parameter 1: the activation code, 1 to 12 as given, anything else 0.
  ConcatCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            const lite::ConcatParam& param, Runtime* runtime);

  // Axis 3: [N, C0 + C1 + ..., H, W] with N, H and W of the first input. Any other axis keeps the
  // output's declared shape.
  int resize() override;

 protected:
  int activation_ = 0;
  int axis_ = 3;
};

class ConcatCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
