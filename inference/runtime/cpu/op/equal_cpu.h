// Equal (op type 56): 1.0 where two feature maps of one shape hold equal values, else 0.0.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class EqualCPU : public ClassicOperator {
 public:
  // Inputs 1 and 2 are the layer's first two inputs; the layer has no parameters.
  EqualCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
           Runtime* runtime);

  // The output takes the first input's shape; a layout other than NCHW or NC4HW4 is refused with -2.
  // Inputs that still differ at the forward fail it.
  int resize() override;

 protected:
  FeatureMap* bottom2_ = nullptr;
};

class EqualCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
