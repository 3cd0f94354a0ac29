// Mean (op type 98): the average of every channel over the spatial plane, and over the batch too for
// axis 0; output [N, C, 1, 1], or [1, C, 1, 1] for axis 0.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class MeanCPU : public ClassicOperator {
 public:
  // Parameter 0: the axis (default 0).
  MeanCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
          const lite::MeanParam& param, Runtime* runtime);

  // -2 (logged) for an empty plane, which has no average.
  int resize() override;

 protected:
  int axis_ = 0;
};

class MeanCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
