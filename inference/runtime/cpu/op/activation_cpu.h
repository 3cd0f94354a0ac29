// Activation (op type 100): one activation function applied element by element; the output keeps the
// input's shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ActivationCPU : public ClassicOperator {
 public:
  // Parameter 0: the activation code, 1 to 12 as given, anything else 0.
  ActivationCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::ActivationParam& param, Runtime* runtime);

  int resize() override;

 protected:
  int activation_ = 0;
};

class ActivationCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
