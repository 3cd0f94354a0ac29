// Split (LLM op 82): a graph stand-in of single precision that checks its ranks and computes nothing; a model's
// gated activation is built from the linear layer's "Silu" and an element-wise multiply instead.
#pragma once

#include "inference/runtime/cpu/llm_op/rank3_stand_in_llm_cpu.h"

namespace nolkllm {

class SplitLLMCPU : public Rank3StandInLLMCPU {
 public:
  SplitLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
      AttrMap& attrs, Runtime* runtime, int op_index);
};

class SplitLLMCPUFP32 : public SplitLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using SplitLLMCPU::SplitLLMCPU;
  int forward() override;
};

class SplitLLMCPUCreator : public LLMCPUCreator<SplitLLMCPUFP32, void> {
 public:
  SplitLLMCPUCreator();
};

}  // namespace nolkllm
