// RMS normalisation over the last axis of a rank-3 feature map, times a learned gain (LLM op 120).
#pragma once

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class RmsNormLLMCPU : public Operator {
 public:
  RmsNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = input shape; -2 unless the input has three dimensions (silently) and gamma covers a row.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // -2 (logged) unless input and output both have three dimensions.
  int checkRank() const;

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  Tensor* gamma_ = nullptr;  // weights[op index], d2 values of the leaf's element type
  int num_of_threads_ = 4;
  float epsilon_ = 0.0f;  // read only by the fp32 leaf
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
