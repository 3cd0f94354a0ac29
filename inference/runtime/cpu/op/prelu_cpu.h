// PReLU (op type 110): y = x where x > 0, else x * slope, with one slope per channel or one shared by
// every channel; the output keeps the input's shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class PreluCPU : public ClassicOperator {
 public:
  // No parameters. Weight: the slopes, one value (shared) or one per channel (whole blocks of 4 in
  // NC4HW4).
  PreluCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
           Runtime* runtime);

  // The input's shape, and the slopes laid out per channel; -2 for a layout other than NCHW or NC4HW4
  // or fewer slopes than channels.
  int resize() override;

 protected:
  Tensor* slope_ = nullptr;
  std::vector<float> slopes_;  // one per channel in the layout
};

class PreluCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
