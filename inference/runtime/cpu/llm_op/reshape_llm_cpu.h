// Reshape (LLM op 20): the output keeps its declared shape except on the dynamic axes, which follow the
// input's current dimensions; the data are copied unchanged.
#pragma once

#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

class ReshapeLLMCPU : public LLMUnaryOperator {
 public:
  ReshapeLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);

  // -1 when the axis lists differ in length; -2 for an axis outside a shape or when the new shape does
  // not hold as many elements as the input.
  int resize() override;

 protected:
  // The leaves' forward for elements of `elem_size` bytes.
  int copyData(size_t elem_size);

  std::vector<int> input_dynamic_axis_;
  std::vector<int> output_dynamic_axis_;
};

class ReshapeLLMCPUFP32 : public ReshapeLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using ReshapeLLMCPU::ReshapeLLMCPU;
  int forward() override;
};

class ReshapeLLMCPUFP16 : public ReshapeLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using ReshapeLLMCPU::ReshapeLLMCPU;
  int forward() override;
};

class ReshapeLLMCPUCreator : public LLMCPUCreator<ReshapeLLMCPUFP32, ReshapeLLMCPUFP16> {
 public:
  ReshapeLLMCPUCreator();
};

}  // namespace nolkllm
