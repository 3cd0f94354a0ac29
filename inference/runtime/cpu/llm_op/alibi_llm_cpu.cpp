/*
 * Implements the ALiBi operator that both leaves share. The constructor keeps the first input and
 * output and marks the operator valid only when both have rank 3. resize mirrors the input shape
 * into the output. slopeBase and headSlope give each head's slope, and readShape checks the shape
 * again at forward time.
 */
#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"

#include <cmath>

namespace nolkllm {

ALiBiLLMCPUCreator::ALiBiLLMCPUCreator() : LLMCPUCreator(__FILE__, "ALiBiLLMCPUCreator") {}

ALiBiLLMCPU::ALiBiLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>&,
                         AttrMap&, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  num_of_threads_ = operatorThreadCount(runtime);
  // A missing input or output leaves valid_ false and logs nothing.
  if (input_ == nullptr || output_ == nullptr) return;
  const int bottom_rank = static_cast<int>(input_->dims_.size());
  const int top_rank = static_cast<int>(output_->dims_.size());
  if (bottom_rank != 3 || top_rank != 3) {
    NOLK_LOGE_F("ALiBiLLMCPU", "bottom.dimSize(%d) or top.dimSize(%d) is not 3", bottom_rank, top_rank);
    return;
  }
  valid_ = true;
}

int ALiBiLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  if (input_->dims_.size() != 3) {
    NOLK_LOGE("bottom.dimSize(%d) is not 3", static_cast<int>(input_->dims_.size()));
    return -2;
  }
  return writeOutputShape(output_, input_->dims_, data_format_);
}

ALiBiLLMCPU::SlopeBase ALiBiLLMCPU::slopeBase(int heads) {
  int n = 1;
  while (n <= heads / 2) n *= 2;
  return {n, std::pow(2.0f, -8.0f / static_cast<float>(n)), std::pow(2.0f, -4.0f / static_cast<float>(n))};
}

float ALiBiLLMCPU::headSlope(const SlopeBase& base, int h) {
  // With 12 heads and n = 8: head 0 gets 0.5, head 7 gets 0.5^8, head 8 gets m1^1 = 2^-0.5, and
  // head 11 gets m1^7.
  return h < base.n ? std::pow(base.m0, static_cast<float>(h + 1))
                    : std::pow(base.m1, static_cast<float>(2 * (h - base.n) + 1));
}

int ALiBiLLMCPU::readShape(int* heads, int* rows, int* columns) const {
  const int bottom_rank = static_cast<int>(input_->dims_.size());
  const int top_rank = static_cast<int>(output_->dims_.size());
  // The ranks are checked again here because the shapes can change after construction.
  if (bottom_rank != 3 || top_rank != 3) {
    NOLK_LOGE_F("forward", "bottom.dimSize(%d) or top.dimSize(%d) is not 3", bottom_rank, top_rank);
    return -2;
  }
  *heads = input_->dim(0);
  *rows = input_->dim(1);
  *columns = input_->dim(2);
  // The head count is taken at each forward, as the scores' shape follows the net's.
  if (*heads < 1) {
    NOLK_LOGE_F("forward", "head count %d is less than 1", *heads);
    return -2;
  }
  return 0;
}

}  // namespace nolkllm
