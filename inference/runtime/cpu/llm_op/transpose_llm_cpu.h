// Transpose (LLM op 29): permutes the dimensions of a 4-D single-precision tensor by the attribute
// "perm"; [0, 2, 1, 3] and [0, 2, 3, 1] are supported.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

class TransposeLLMCPU : public LLMUnaryOperator {
 public:
  // Valid for a perm of 2, 3 or 4 entries.
  TransposeLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = the permuted input shape for a supported perm, the empty shape otherwise.
  int resize() override;

 protected:
  std::vector<uint32_t> perm_;
};

class TransposeLLMCPUFP32 : public TransposeLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using TransposeLLMCPU::TransposeLLMCPU;
  // -2 when the perm does not fit the shapes or is not supported.
  int forward() override;
};

class TransposeLLMCPUCreator : public LLMCPUCreator<TransposeLLMCPUFP32, void> {
 public:
  TransposeLLMCPUCreator();
};

}  // namespace nolkllm
