// Softmax (op type 11): exponentials normalised to sum 1 along an axis; the output keeps the input's
// shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class SoftmaxCPU : public ClassicOperator {
 public:
  // Parameter 1: the axis (default 0). Models from tensorflow and tflite (framework ids 0 and 4) give
  // it in their own axis order: -1, 0 and 3 name the channels and become 1.
  SoftmaxCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
             const lite::SoftmaxParam& param, Runtime* runtime);

  int resize() override { return setOutputShape(top_, nchw(bottom_)); }

 protected:
  int axis_ = 0;
};

class SoftmaxCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
