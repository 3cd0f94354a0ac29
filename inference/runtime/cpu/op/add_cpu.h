// Add (op type 13): two feature maps of one shape added element by element, with a fused activation.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class AddCPU : public ClassicOperator {
 public:
  // Inputs 1 and 2 are the layer's first two inputs; parameter 0 is the activation code (1 to 12 as
  // given, anything else 0).
  AddCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
         const lite::AddParam& param, Runtime* runtime);

  // The output takes the first input's shape; a layout other than NCHW or NC4HW4 is refused with -2.
  // Inputs that still differ at the forward fail it.
  int resize() override;

 protected:
  FeatureMap* bottom2_ = nullptr;
  int activation_ = 0;
};

class AddCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
