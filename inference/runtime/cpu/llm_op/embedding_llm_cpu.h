// Embedding rows of a step's token ids, dequantised from an fp16, q4_0 or q8_0 table (LLM op 26).
#pragma once

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class EmbeddingLLMCPU : public Operator {
 public:
  EmbeddingLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                  std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);

  // Output [1, S, E] for S token ids and rows of E values; -2 for a table whose rows do not split
  // into whole 32-value blocks.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // The step's token ids when every one names a row of the table; null (logged) otherwise.
  const int32_t* checkedTokenIds(int tokens) const;

  FeatureMap* input_ = nullptr;   // token ids, int32
  FeatureMap* output_ = nullptr;
  Tensor* table_ = nullptr;       // weights[0]: dim 0 the row width E, dim 1 the row count V
  int num_of_threads_ = 4;
  int channel_block_ = 4;
};

class EmbeddingLLMCPUFP32 : public EmbeddingLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using EmbeddingLLMCPU::EmbeddingLLMCPU;
  int forward() override;
};

class EmbeddingLLMCPUFP16 : public EmbeddingLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using EmbeddingLLMCPU::EmbeddingLLMCPU;
  int forward() override;
};

class EmbeddingLLMCPUCreator : public LLMCPUCreator<EmbeddingLLMCPUFP32, EmbeddingLLMCPUFP16> {
 public:
  EmbeddingLLMCPUCreator();
};

}  // namespace nolkllm
