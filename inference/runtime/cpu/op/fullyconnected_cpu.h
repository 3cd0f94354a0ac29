// FullyConnected (op type 10): every input pixel's C channels multiplied by a constant O x I weight
// matrix (kernel [O, I] or [O, I, 1, 1]), with an optional bias and a fused activation. The output keeps
// the input's batch, height and width and takes its channel count O from the output the model declares.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class FullyConnectedCPU : public ClassicOperator {
 public:
  // Parameters 0 activation (1 to 12 as given, anything else 0), 3 use bias (the bias is the second
  // weight tensor). Invalid (logged) without the kernel, with a kernel that is not O x I, or with the
  // bias flag and no bias.
  FullyConnectedCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                    const lite::FullyConnectedParam& param, Runtime* runtime);

  // [N, O, H, W]; -1 (logged) when the input has more channels than the kernel takes.
  int resize() override;

 protected:
  Tensor* kernel_ = nullptr;
  Tensor* bias_ = nullptr;
  bool use_bias_ = false;
  int activation_ = 0;
};

class FullyConnectedCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
