/*
 * Sets up the arithmetic operator from its attributes and sizes its output. The FP32 and FP16
 * leaves supply forward. The constructor reads the "type" string and only the attribute that type
 * uses. resize copies the first input's shape and count to the output. maskGeometry splits the
 * first input into blocks of rows by columns.
 */
#include "inference/runtime/cpu/llm_op/arithmetic_llm_cpu.h"

#include <cstdlib>

namespace nolkllm {

ArithmeticLLMCPUCreator::ArithmeticLLMCPUCreator() : LLMCPUCreator(__FILE__, "ArithmeticLLMCPUCreator") {}

ArithmeticLLMCPU::ArithmeticLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& /*weights*/, AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  num_of_threads_ = operatorThreadCount(runtime);
  input0_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  // An absent or non-string "type" leaves type_ empty, so no branch below matches and no extra
  // attribute is read.
  const LLMNolkModel::AttrValue& type = attrs["type"];
  if (type.value_case() == LLMNolkModel::AttrValue::kStringValue) type_ = type.string_value();
  if (type_ == "ELTWISE_MUL") {
    if (inputs.size() > 1) input1_ = inputs[1];
  } else if (type_ == "MaskInf") {
    value_ = readFloatAttr(attrs, "value");
  } else if (type_ == "MUL") {
    scale_ = readFloatAttr(attrs, "scale");
  }
  valid_ = input0_ != nullptr && output_ != nullptr;
}

int ArithmeticLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  n_past_ = runtime_ != nullptr ? runtime_->n_past_ : 0;
  const int result = writeOutputShape(output_, input0_->dims_, data_format_);
  if (result != 0) return result;
  output_->count_ = input0_->count_;
  return 0;
}

void ArithmeticLLMCPU::maskGeometry(int64_t* blocks, int* rows, int* columns) const {
  const size_t rank = input0_->dims_.size();
  if (rank == 3) {
    *blocks = input0_->dim(0);
    *rows = input0_->dim(1);
    *columns = input0_->dim(2);
  } else {
    *blocks = static_cast<int64_t>(std::abs(input0_->dim(0))) * input0_->dim(1);
    *rows = input0_->dim(2);
    *columns = rank == 4 ? input0_->dim(3) : 1;
  }
  // Example: rank 4 dims [1, 8, 5, 7] give 8 blocks of 5 rows by 7 columns.
  if (*blocks < 0 || *rows < 0 || *columns < 0) *blocks = 0;  // a negative extent holds nothing
}

}  // namespace nolkllm
