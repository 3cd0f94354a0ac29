// L2Norm (op type 15): every image divided by its L2 norm; the output keeps the input's shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class L2NormCPU : public ClassicOperator {
 public:
  // Parameter 0: the activation code (1 to 12 as given, else 0).
  L2NormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            const lite::L2NormParam& param, Runtime* runtime);

  // The input's shape; -2 for a layout other than NCHW or NC4HW4.
  int resize() override;

 protected:
  int activation_ = 0;
};

class L2NormCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
