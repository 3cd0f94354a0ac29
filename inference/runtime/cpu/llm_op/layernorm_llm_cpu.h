// Layer normalisation over the last axis of a rank-3 feature map, then a learned gain and shift (LLM op 95).
#pragma once

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class LayerNormLLMCPU : public Operator {
 public:
  LayerNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = input shape; -2 unless the input has three dimensions (silently) and gamma and beta cover a row.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // -2 (logged) unless input and output both have three dimensions.
  int checkRank() const;

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  Tensor* gamma_ = nullptr;  // weights[2 * op index], d2 values of the leaf's element type
  Tensor* beta_ = nullptr;   // weights[2 * op index + 1]
  int num_of_threads_ = 4;
  float epsilon_ = 0.0f;  // read only by the fp32 leaf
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
