/*
 * Builds the one-input, one-output frame and the row-norm layer on top of it. The row-norm
 * `resize` checks the rank and the family's gains before it writes the output shape. checkRank
 * repeats the rank test at forward time and names the family's file in its message.
 */
#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

LLMUnaryOperator::LLMUnaryOperator(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  num_of_threads_ = operatorThreadCount(runtime);
  channel_block_ = operatorChannelBlock(data_type_);
}

LLMRowNormOperator::LLMRowNormOperator(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       AttrMap& attrs, Tensor* gamma, Runtime* runtime, int op_index,
                                       const char* family_file)
    : LLMUnaryOperator(inputs, outputs, runtime, op_index), family_file_(family_file) {
  epsilon_ = readFloatAttr(attrs, "epsilon");
  gamma_ = gamma;
}

int LLMRowNormOperator::resize() {
  // Refreshed on each resize so that a changed runtime thread count reaches the next forward.
  num_of_threads_ = operatorThreadCount(runtime_);
  // Checked first because gainsCoverRow is passed dims_[2], which needs three dimensions.
  if (input_->dims_.size() != 3) return -2;
  if (!gainsCoverRow(input_->dims_[2])) return -2;
  return writeOutputShape(output_, input_->dims_, data_format_);
}

int LLMRowNormOperator::checkRank() const {
  if (input_->dims_.size() == 3 && output_->dims_.size() == 3) return 0;
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "dimSize of bottom or top is %d, %d, instead of 3.", family_file_,
           "forward", static_cast<int>(input_->dims_.size()), static_cast<int>(output_->dims_.size()));
  return -2;
}

}  // namespace nolkllm
