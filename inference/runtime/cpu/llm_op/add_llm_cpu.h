// Add (LLM op 13): the element-wise sum of two feature maps of the same shape, optionally through ReLU.
#pragma once

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class AddLLMCPU : public Operator {
 public:
  // Invalid (logged) without two inputs and an output.
  AddLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = the second input's shape and count.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // Elements the forwards compute: all of the output's.
  int64_t elementCount() const;

  FeatureMap* input0_ = nullptr;
  FeatureMap* input1_ = nullptr;
  FeatureMap* output_ = nullptr;
  int activation_ = 0;  // 0 none, 1 ReLU
  int num_of_threads_ = 4;
};

class AddLLMCPUFP32 : public AddLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using AddLLMCPU::AddLLMCPU;
  int forward() override;
};

class AddLLMCPUFP16 : public AddLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using AddLLMCPU::AddLLMCPU;
  int forward() override;
};

class AddLLMCPUCreator : public LLMCPUCreator<AddLLMCPUFP32, AddLLMCPUFP16> {
 public:
  AddLLMCPUCreator();
};

// The shape check of the element-wise forwards: 0 when both inputs have the same dimensions; otherwise
// "<leaf>: the shapes of input feature maps are different! ..." (first three dimensions of each, 0 for a
// missing one) logged for `file`, function "forward", and -2.
int checkSameShapes(const char* file, const char* leaf, const FeatureMap* a, const FeatureMap* b);

// Every element of a feature map of any rank: |product of its dims|; 0 without a shape or for a count
// that does not fit an int (no block holds it).
int64_t everyElementCount(const FeatureMap* map);

}  // namespace nolkllm
