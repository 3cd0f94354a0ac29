// ArgMax (op type 43): the index of the largest channel at every pixel, as a float; output [N, 1, H, W].
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ArgMaxCPU : public ClassicOperator {
 public:
  // Parameter 0: the axis (default 0); the fp32 leaf computes axis 3 (the channels) only.
  ArgMaxCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            const lite::ArgMaxParam& param, Runtime* runtime);

  int resize() override {
    const std::vector<int> in = nchw(bottom_);
    return setOutputShape(top_, {in[0], 1, in[2], in[3]});
  }

 protected:
  int axis_ = 0;
};

class ArgMaxCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
