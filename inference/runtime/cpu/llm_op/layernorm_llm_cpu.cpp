/*
 * Builds the layer norm's leaves. The constructor takes gamma at weights[2 × op index] and beta at
 * the next slot, and the row-norm `resize` calls gainsCoverRow to check both before any forward
 * reads a row.
 */
#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"

namespace nolkllm {

LayerNormLLMCPUCreator::LayerNormLLMCPUCreator() : LLMCPUCreator(__FILE__, "LayerNormCPUCreator") {}

LayerNormLLMCPU::LayerNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : LLMRowNormOperator(inputs, outputs, attrs, weightAt(weights, 2 * int64_t{op_index}), runtime, op_index, __FILE__) {
  // weightAt returns null past the list's end, so a short weights file leaves beta_ null and the
  // operator invalid. Op index 3 reads weights 6 and 7.
  beta_ = weightAt(weights, 2 * int64_t{op_index} + 1);
  // Without its feature maps, gain or shift the operator could only fault later.
  valid_ = input_ != nullptr && output_ != nullptr && gamma_ != nullptr && beta_ != nullptr;
}

bool LayerNormLLMCPU::gainsCoverRow(int d2) const {
  if (!hasNetElementType(gamma_, runtime_, "gamma") || !hasNetElementType(beta_, runtime_, "beta")) return false;
  // Both must span a whole row: with d2 = 512, a gamma of 512 and a beta of 256 fails and is
  // logged.
  if (gamma_->count_ >= d2 && beta_->count_ >= d2) return true;
  NOLK_LOGE_F("resize", "gamma and beta hold %d and %d values for rows of %d.", gamma_->count_, beta_->count_, d2);
  return false;
}

}  // namespace nolkllm
