// RMS normalisation over the last axis of a rank-3 feature map, times a learned gain (LLM op 120).
#pragma once

#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

class RmsNormLLMCPU : public LLMRowNormOperator {
 public:
  // gamma = weights[op index].
  RmsNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);

 protected:
  bool gainsCoverRow(int width) const override;
};

class RmsNormLLMCPUFP32 : public RmsNormLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using RmsNormLLMCPU::RmsNormLLMCPU;
  int forward() override;
};

class RmsNormLLMCPUFP16 : public RmsNormLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using RmsNormLLMCPU::RmsNormLLMCPU;
  int forward() override;
};

class RmsNormLLMCPUCreator : public LLMCPUCreator<RmsNormLLMCPUFP32, RmsNormLLMCPUFP16> {
 public:
  RmsNormLLMCPUCreator();
};

}  // namespace nolkllm
