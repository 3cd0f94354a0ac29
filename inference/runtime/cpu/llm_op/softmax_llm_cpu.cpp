/*
 * Builds the softmax operator from its graph inputs and attributes, sizes its output to the
 * input's shape and count, and splits the input into rows for the leaves' kernels. The constructor
 * keeps the first input and output and is valid only with both. resize dereferences input_ and
 * must run before a forward, whose forwardRows reads rowGeometry.
 */
#include "inference/runtime/cpu/llm_op/softmax_llm_cpu.h"

#include <cstdlib>

namespace nolkllm {

SoftmaxLLMCPUCreator::SoftmaxLLMCPUCreator() : LLMCPUCreator(__FILE__, "SoftmaxLLMCPUCreator") {}

SoftmaxLLMCPU::SoftmaxLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& /*weights*/, AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  axis_ = readIntAttr(attrs, "axis");
  num_of_threads_ = operatorThreadCount(runtime);
  valid_ = input_ != nullptr && output_ != nullptr;
}

int SoftmaxLLMCPU::resize() {
  // Reread here as well as in the constructor, so each resize picks up the runtime's current
  // count.
  num_of_threads_ = operatorThreadCount(runtime_);
  const int result = writeOutputShape(output_, input_->dims_, data_format_);
  if (result != 0) return result;
  output_->count_ = input_->count_;
  return 0;
}

void SoftmaxLLMCPU::rowGeometry(int64_t* rows, int* length) const {
  // Rank 3 is the attention-score layout [H, S, L]; both leaves normalise it.
  const size_t rank = input_->dims_.size();
  // Example: dims [-1, 2, 3, 8] give rows 1*2*3 = 6 and length 8.
  if (rank == 4) {
    *rows = static_cast<int64_t>(std::abs(input_->dim(0))) * input_->dim(1) * input_->dim(2);
    *length = input_->dim(3);
  } else if (rank == 3) {
    *rows = static_cast<int64_t>(input_->dim(0)) * input_->dim(1);
    *length = input_->dim(2);
  } else {
    *rows = 1;
    *length = 1;
  }
  if (*rows < 0 || *length <= 0) *rows = 0;  // a negative extent holds no rows
}

}  // namespace nolkllm
