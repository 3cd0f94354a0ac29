// Arithmetic (LLM op 14), by its "type": "MaskInf" fills the causal future of score matrices with a
// value, "MUL" scales a feature map, "ELTWISE_MUL" multiplies two feature maps element by element.
#pragma once

#include <string>

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class ArithmeticLLMCPU : public Operator {
 public:
  ArithmeticLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = the first input's shape and count; takes the runtime's n_past.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // The masked geometry: rank 4 |d0|*d1 blocks of d2 x d3, rank 3 d0 blocks of d1 x d2, else |d0|*d1
  // blocks of d2 x 1.
  void maskGeometry(int64_t* blocks, int* rows, int* columns) const;

  FeatureMap* input0_ = nullptr;
  FeatureMap* input1_ = nullptr;  // "ELTWISE_MUL" with a second bottom only
  FeatureMap* output_ = nullptr;
  int num_of_threads_ = 4;
  float scale_ = 0.0f;
  std::string type_;
  int n_past_ = 0;
  float value_ = 0.0f;
};

class ArithmeticLLMCPUFP32 : public ArithmeticLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using ArithmeticLLMCPU::ArithmeticLLMCPU;
  int forward() override;
};

class ArithmeticLLMCPUFP16 : public ArithmeticLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using ArithmeticLLMCPU::ArithmeticLLMCPU;
  int forward() override;
};

class ArithmeticLLMCPUCreator : public LLMCPUCreator<ArithmeticLLMCPUFP32, ArithmeticLLMCPUFP16> {
 public:
  ArithmeticLLMCPUCreator();
};

}  // namespace nolkllm
