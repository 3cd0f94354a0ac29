/*
 * Builds the transpose operator from its "perm" attribute and writes its output shape. The
 * constructor logs a perm of 2, 3 or 4 entries and returns early for any other size, before the
 * validity check. resize reads four input dims and knows two perms.
 */
#include "inference/runtime/cpu/llm_op/transpose_llm_cpu.h"

namespace nolkllm {

TransposeLLMCPUCreator::TransposeLLMCPUCreator() : LLMCPUCreator(__FILE__, "TransposeLLMCPUCreator") {}

TransposeLLMCPU::TransposeLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>&, AttrMap& attrs, Runtime* runtime, int op_index)
    : LLMUnaryOperator(inputs, outputs, runtime, op_index) {
  // Each attribute entry is cast to unsigned, so a negative entry becomes a large value that
  // matches no supported perm.
  for (int entry : readIntListAttr(attrs, "perm")) perm_.push_back(static_cast<uint32_t>(entry));
  const auto& p = perm_;
  switch (p.size()) {
    case 4:
      NOLK_LOGD("TransposeLLMCPU perm: %u %u %u %u.", p[0], p[1], p[2], p[3]);
      break;
    case 3:
      NOLK_LOGD("TransposeLLMCPU perm: %u %u %u.", p[0], p[1], p[2]);
      break;
    case 2:
      NOLK_LOGD("TransposeLLMCPU perm: %u %u.", p[0], p[1]);
      break;
    default:
      NOLK_LOGE_F("TransposeLLMCPU", "TransposeLLMCPU with illegal perm size of %u", static_cast<unsigned>(p.size()));
      return;
  }
  valid_ = input_ != nullptr && output_ != nullptr && outputsApartFromInputs(inputs, outputs);
}

int TransposeLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  const int d0 = input_->dim(0), d1 = input_->dim(1), d2 = input_->dim(2), d3 = input_->dim(3);
  // Any other perm leaves this empty and passes the empty shape to writeOutputShape.
  std::vector<int> shape;
  // Example: input [1, 8, 16, 64] with perm {0, 2, 3, 1} gives [1, 16, 64, 8].
  if (perm_ == std::vector<uint32_t>{0, 2, 3, 1}) shape = {d0, d2, d3, d1};
  if (perm_ == std::vector<uint32_t>{0, 2, 1, 3}) shape = {d0, d2, d1, d3};
  return writeOutputShape(output_, shape, data_format_);
}

}  // namespace nolkllm
