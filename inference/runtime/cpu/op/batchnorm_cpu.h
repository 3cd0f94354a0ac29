// BatchNorm (op type 2): a learned per-channel affine transform, y = a[c] * x + b[c], then the
// activation; the output keeps the input's shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class BatchNormCPU : public ClassicOperator {
 public:
  // Parameter 0: the activation code (1 to 12 as given, else 0). Weights: a, then b, one float per
  // channel (whole blocks of 4 in NC4HW4).
  BatchNormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               const lite::BatchNormParam& param, Runtime* runtime);

  // The input's shape; -2 for a layout other than NC4HW4 or factor arrays shorter than the channels.
  int resize() override;

 protected:
  Tensor* scale_ = nullptr;
  Tensor* bias_ = nullptr;
  int activation_ = 0;
};

class BatchNormCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
