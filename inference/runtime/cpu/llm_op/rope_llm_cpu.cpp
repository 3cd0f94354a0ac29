#include "inference/runtime/cpu/llm_op/rope_llm_cpu.h"

#include <algorithm>

namespace nolkllm {

RopeLLMCPUCreator::RopeLLMCPUCreator() : LLMCPUCreator(__FILE__, "RopeLLMCPUCreator") {}

RopeLLMCPU::RopeLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                       std::vector<Tensor*>& weights, AttrMap&, Runtime* runtime, int op_index)
    : LLMUnaryOperator(inputs, outputs, runtime, op_index) {
  cos_ = weights.size() >= 2 ? weights[0] : nullptr;
  sin_ = weights.size() >= 2 ? weights[1] : nullptr;
  valid_ = input_ != nullptr && output_ != nullptr;
}

int RopeLLMCPU::resize() {
  // A rotation is cheap next to a parallel region: at most two threads share one call.
  num_of_threads_ = std::min(operatorThreadCount(runtime_), kRopeThreads);
  if (output_->dims_.size() < 4) {
    NOLK_LOGE("output dimSize of %d, expected 4", static_cast<int>(output_->dims_.size()));
    return -2;
  }
  const int P = input_->dim(1), H = output_->dim(2), D = output_->dim(3);
  n_past_ = runtime_->n_past_;
  if (cos_ == nullptr || sin_ == nullptr) {
    NOLK_LOGE("rope needs a cosine and a sine table");
    return -2;
  }
  if (!hasNetElementType(cos_, runtime_, "cosine table") || !hasNetElementType(sin_, runtime_, "sine table")) {
    return -2;
  }
  if (P < 0 || H < 0 || D < 0 || n_past_ < 0 || elementCount({P, H, D}) > elementCount(input_->dims_)) {
    NOLK_LOGE("input of %d values for [%d, %d, %d] at n_past_ %d", static_cast<int>(elementCount(input_->dims_)), P, H,
              D, n_past_);
    return -2;
  }
  // Every row the step reads must lie inside both tables.
  const int64_t needed = (int64_t{n_past_} + P) * D;
  if (needed > cos_->count_ || needed > sin_->count_) {
    // n_past_ comes from the host and may be near INT_MAX: the row count is printed from 64 bits.
    NOLK_LOGE("tables of %d and %d values hold fewer than %lld rows of %d", cos_->count_, sin_->count_,
              static_cast<long long>(int64_t{n_past_} + P), D);
    return -2;
  }
  return writeOutputShape(output_, {1, P, H, D}, data_format_);
}

}  // namespace nolkllm
