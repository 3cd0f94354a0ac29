// BatchMatMul (op type 96) of the classic op set: a batch of matrix products of the layer's two inputs,
// chosen by the type string ("Transpose" or "NotTranspose").
#pragma once

#include <string>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class BatchMatMulCPU : public ClassicOperator {
 public:
  // Parameter 0: the type, stored as given ("None" when absent). Invalid (logged) without two inputs.
  BatchMatMulCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                 const lite::BatchMatMulParam& param, Runtime* runtime);

  // With A = [An, Ac, Ah, Aw] and B = [Bn, Bc, Bh, Bw]: [An, Ac, Ah, Bh] when A and B have the same
  // height and width, [An, Ac, Ah, Aw] otherwise.
  int resize() override;

 protected:
  FeatureMap* second_ = nullptr;
  std::string type_ = "None";
};

class BatchMatMulCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
