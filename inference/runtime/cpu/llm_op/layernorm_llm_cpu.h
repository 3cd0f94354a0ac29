// Layer normalisation over the last axis of a rank-3 feature map, then a learned gain and shift (LLM op 95).
#pragma once

#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

class LayerNormLLMCPU : public LLMRowNormOperator {
 public:
  // gamma = weights[2 * op index], beta = weights[2 * op index + 1].
  LayerNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  AttrMap& attrs, Runtime* runtime, int op_index);

 protected:
  bool gainsCoverRow(int width) const override;

  Tensor* beta_ = nullptr;
};

class LayerNormLLMCPUFP32 : public LayerNormLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using LayerNormLLMCPU::LayerNormLLMCPU;
  int forward() override;
};

class LayerNormLLMCPUFP16 : public LayerNormLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using LayerNormLLMCPU::LayerNormLLMCPU;
  int forward() override;
};

class LayerNormLLMCPUCreator : public LLMCPUCreator<LayerNormLLMCPUFP32, LayerNormLLMCPUFP16> {
 public:
  LayerNormLLMCPUCreator();
};

}  // namespace nolkllm
