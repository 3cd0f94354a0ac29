/*
 * Builds the LinearChainCRF decoder for fp32 runtimes. The creator refuses any other data type.
 * The constructor reads the two flags and takes the tag count from the transition weight's first
 * dimension. It then fetches the transition, start and end arrays as floats. resize checks the
 * emissions against that tag count and sets one output id per step. Sequence length and decode
 * length both follow the emissions' first dimension, at construction and again on each resize.
 */
#include "inference/runtime/cpu/op/linear_chain_crf_cpu.h"

#include "inference/runtime/cpu/common/fp32/linear_chain_crf_common_fp32.h"
#include "inference/runtime/cpu/op/classic_weight.h"

namespace nolkllm {

namespace {
constexpr const char* kLinearChainCrfFile = "inference/runtime/cpu/op/linear_chain_crf_cpu";
}

Operator* LinearChainCRFCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                           Runtime* runtime) {
  // A null runtime skips this type check and goes straight to the builder.
  if (runtime != nullptr && runtime->data_type_ != 1) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "LinearChainCRFCreator does not support %d type yet.",
             kLinearChainCrfFile, "create", runtime->data_type_);
    return nullptr;
  }
  return createClassicLeaf<lite::LinearChainCRFParam, LinearChainCRFCommFP32, void, void>(
      kLinearChainCrfFile, "LinearChainCRFCreator", inputs, outputs, weights, layer, runtime);
}

LinearChainCRFCPU::LinearChainCRFCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::LinearChainCRFParam& param,
                                     Runtime* runtime)
    : ClassicOperator("LinearChainCRFCPU", inputs, outputs, weights, runtime) {
  // If the base constructor already invalidated the operator, no weights are read.
  if (!valid_) return;
  has_start_end_ = param.param_0();
  second_flag_ = param.param_1();
  const Tensor* transitions = weights.empty() ? nullptr : weights[0];
  // T comes from dim 0 of weights[0], so that weight must hold T x T floats. For example, a dim 0
  // of 5 asks floatWeight for 25 floats, and start and end then for 5 each.
  num_tags_ = transitions != nullptr ? transitions->dim(0) : 0;
  const int64_t tags = num_tags_;
  transitions_ = floatWeight(weights, 0, tags * tags, op_name_, "LinearChainCRFCPU");
  if (has_start_end_) {
    start_ = floatWeight(weights, 1, tags, op_name_, "LinearChainCRFCPU");
    end_ = floatWeight(weights, 2, tags, op_name_, "LinearChainCRFCPU");
  }
  // An empty weight list or a zero first dimension gives T below 1. Either of those, or a
  // transition, start or end array that could not be fetched, leaves the operator invalid.
  if (num_tags_ < 1 || transitions_ == nullptr || (has_start_end_ && (start_ == nullptr || end_ == nullptr))) {
    NOLK_LOGE_F("LinearChainCRFCPU", "LinearChainCRFCPU: invalid parameters.");
    valid_ = false;
    return;
  }
  seq_len_ = decode_len_ = bottom_->dim(0);
}

int LinearChainCRFCPU::resize() {
  const int steps = bottom_->dim(0);
  const int tags = bottom_->dim(1);
  // Emissions [7, 5] against 5 tags pass and give seven output ids. Emissions [7, 6] or [0, 5] are
  // refused.
  if (steps < 1 || tags != num_tags_) {
    NOLK_LOGE_F("resize", "LinearChainCRFCPU: emissions [%d, %d] do not fit %d tags.", steps, tags, num_tags_);
    return -1;
  }
  seq_len_ = decode_len_ = steps;
  // One tag id per step: S ids in NCHW, each in lane 0 of its own channel block in NC4HW4.
  return setOutputShape(top_, {steps, 1, 1, 1});
}

}  // namespace nolkllm
