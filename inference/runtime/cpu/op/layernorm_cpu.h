// LayerNorm (op type 95): the C features of every pixel of every image normalised by their mean and
// variance (epsilon 1e-6), then a learned per-feature gain and bias; the output keeps the input's shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class LayerNormCPU : public ClassicOperator {
 public:
  // No parameters. Weights: gain, then bias, one float per feature.
  LayerNormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               Runtime* runtime);

  // The input's shape; -2 for a layout other than NCHW or NC4HW4 or short weight arrays.
  int resize() override;

 protected:
  Tensor* gain_ = nullptr;
  Tensor* bias_ = nullptr;
};

class LayerNormCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
