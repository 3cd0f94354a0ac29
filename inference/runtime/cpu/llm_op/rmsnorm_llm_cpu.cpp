/*
 * Builds the RMS norm's leaves. The constructor takes the gain at weights[op index], which is null
 * past the list's end, and resize checks it through gainsCoverRow before the leaves read rows.
 */
#include "inference/runtime/cpu/llm_op/rmsnorm_llm_cpu.h"

namespace nolkllm {

RmsNormLLMCPUCreator::RmsNormLLMCPUCreator() : LLMCPUCreator(__FILE__, "RmsNormCPUCreator") {}

RmsNormLLMCPU::RmsNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : LLMRowNormOperator(inputs, outputs, attrs, weightAt(weights, op_index), runtime, op_index, __FILE__) {
  // Without its feature maps or its gain the operator could only fault later.
  valid_ = input_ != nullptr && output_ != nullptr && gamma_ != nullptr;
}

bool RmsNormLLMCPU::gainsCoverRow(int d2) const {
  if (!hasNetElementType(gamma_, runtime_, "gamma")) return false;
  // The gain must span a whole row: d2 = 4096 needs a count of at least 4096.
  if (gamma_->count_ >= d2) return true;
  NOLK_LOGE_F("resize", "gamma holds %d values for rows of %d.", gamma_->count_, d2);
  return false;
}

}  // namespace nolkllm
