/*
 * Builds the requantisation records of the 8-bit convolution leaves from the scales and zero
 * points that the input, kernel and output hold when called. Each builder copies these values and
 * rejects zero points outside its 8-bit type. It then has getConvDealedQuantizeParams derive the
 * multipliers and shifts, and any failure gives null.
 */
#include "inference/runtime/cpu/arm/quant8/conv_requant_record.h"

#include "base/log/nolk_log.h"

namespace nolkllm {

std::unique_ptr<RequantParams> int8ConvRecord(const FeatureMap* input, const Tensor* kernel, const FeatureMap* output,
                                              int channels, bool round_to_8, const char* leaf) {
  auto record = std::make_unique<RequantParams>();
  record->input_scale = input->scale_;
  record->input_zero_point = input->zero_point_;
  record->output_scale = output->scale_;
  record->output_zero_point = output->zero_point_;
  // Zero points are checked before any multiplier is derived, so a rejected record never reaches
  // getConvDealedQuantizeParams.
  if (!zeroPointFits<int8_t>(record->input_zero_point) || !zeroPointFits<int8_t>(record->output_zero_point)) {
    NOLK_LOGE_F(leaf, "%s: zero points %d, %d lie outside int8.", leaf, record->input_zero_point,
                record->output_zero_point);
    return nullptr;
  }
  // The size test runs first, so the scale array is never read for `channels` entries when it
  // holds fewer.
  if (kernel->channel_scales_.size() < static_cast<size_t>(channels) ||
      !getConvDealedQuantizeParams(*record, kernel->channel_scales_.data(), channels, round_to_8)) {
    NOLK_LOGE_F(leaf, "%s: no usable per-channel scales for %d channels.", leaf, channels);
    return nullptr;
  }
  return record;
}

std::unique_ptr<UInt8RequantParams> uint8ConvRecord(const FeatureMap* input, const Tensor* kernel,
                                                    const FeatureMap* output, const char* leaf) {
  auto record = std::make_unique<UInt8RequantParams>();
  record->input_scale = input->scale_;
  record->input_zero_point = input->zero_point_;
  record->weight_scale = kernel->scale_;
  record->weight_zero_point = kernel->zero_point_;
  record->output_scale = output->scale_;
  record->output_zero_point = output->zero_point_;
  if (!zeroPointFits<uint8_t>(record->input_zero_point) || !zeroPointFits<uint8_t>(record->weight_zero_point) ||
      !zeroPointFits<uint8_t>(record->output_zero_point)) {
    NOLK_LOGE_F(leaf, "%s: zero points %d, %d, %d lie outside uint8.", leaf, record->input_zero_point,
                record->weight_zero_point, record->output_zero_point);
    return nullptr;
  }
  // A failure here returns null without a log line of its own.
  if (!getConvDealedQuantizeParams(*record)) return nullptr;
  return record;
}

}  // namespace nolkllm
