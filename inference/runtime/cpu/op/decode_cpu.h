// Decode (op type 109): box regressions [1, 4, B, 1] (NC4HW4, box i at 4i) into corner boxes against
// the anchor table of weights[0] (stored coordinate-major, [1, 4, A, 1]). No parameter table.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class DecodeCPU : public ClassicOperator {
 public:
  using ClassicOperator::ClassicOperator;
  // The output keeps the input's shape.
  int resize() override;
};

class DecodeCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
