// InstanceNorm (op type 104): every channel of every image normalised by its own mean and variance,
// then a learned per-channel gain and bias and the activation; the output keeps the input's shape.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class InstanceNormCPU : public ClassicOperator {
 public:
  // Parameters: 0 epsilon (added to the variance, default 0), 1 the activation code (1 to 12 as given,
  // else 0), 2 a flag kept as read. Weights: gain, then bias, whole blocks of 4 per channel.
  InstanceNormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  const lite::InstanceNormParam& param, Runtime* runtime);

  // The input's shape; -2 for a layout other than NC4HW4, an empty plane or short weight arrays.
  int resize() override;

 protected:
  Tensor* gain_ = nullptr;
  Tensor* bias_ = nullptr;
  int activation_ = 0;
  bool flag_ = false;
  float epsilon_ = 0.0f;
};

class InstanceNormCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
