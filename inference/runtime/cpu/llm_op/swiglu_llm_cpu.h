// SwiGlu (LLM op 122): a graph stand-in of single precision that checks its ranks and computes nothing; a model's
// gated activation is built from the linear layer's "Silu" and an element-wise multiply instead.
#pragma once

#include "inference/runtime/cpu/llm_op/rank3_stand_in_llm_cpu.h"

namespace nolkllm {

class SwiGluLLMCPU : public Rank3StandInLLMCPU {
 public:
  SwiGluLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
      AttrMap& attrs, Runtime* runtime, int op_index);
};

class SwiGluLLMCPUFP32 : public SwiGluLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using SwiGluLLMCPU::SwiGluLLMCPU;
  int forward() override;
};

class SwiGluLLMCPUCreator : public LLMCPUCreator<SwiGluLLMCPUFP32, void> {
 public:
  SwiGluLLMCPUCreator();
};

}  // namespace nolkllm
