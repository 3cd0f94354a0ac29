// RoPE (LLM op 121): rotary position embedding of a query or key tensor [1, P, H, D]. The angle tables
// come from the weights file, one row per absolute position; a step's positions start at n_past_.
#pragma once

#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

class RopeLLMCPU : public LLMUnaryOperator {
 public:
  // The most OpenMP threads one call runs on, whatever the runtime's count (the kernels take min(P, this)).
  static constexpr int kRopeThreads = 2;

  RopeLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
             AttrMap& attrs, Runtime* runtime, int op_index);

  // Output [1, P, H, D] with P from the input; -2 unless both tables hold rows n_past_ .. n_past_ + P - 1
  // and the input holds P x H x D values.
  int resize() override;

 protected:
  Tensor* cos_ = nullptr;  // weights[0]
  Tensor* sin_ = nullptr;  // weights[1]
  int n_past_ = 0;
};

class RopeLLMCPUFP32 : public RopeLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using RopeLLMCPU::RopeLLMCPU;
  int forward() override;
};

class RopeLLMCPUFP16 : public RopeLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;  // computes in single precision
  using RopeLLMCPU::RopeLLMCPU;
  int forward() override;
};

class RopeLLMCPUCreator : public LLMCPUCreator<RopeLLMCPUFP32, RopeLLMCPUFP16> {
 public:
  RopeLLMCPUCreator();
};

}  // namespace nolkllm
