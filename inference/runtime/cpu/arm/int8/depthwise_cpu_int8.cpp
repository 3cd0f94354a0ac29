#include "inference/runtime/cpu/arm/int8/depthwise_cpu_int8.h"

namespace nolkllm {

namespace {
constexpr const char* kFunc = "DepthwiseCPUINT8";
}

DepthwiseCPUINT8::DepthwiseCPUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::DepthwiseParam& param, Runtime* runtime)
    : DepthwiseCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  valid_ = false;
  const int channels = kernel_->dims_[1];
  requant_ = std::make_unique<RequantParams>();
  requant_->input_scale = bottom_->scale_;
  requant_->input_zero_point = bottom_->zero_point_;
  requant_->output_scale = top_->scale_;
  requant_->output_zero_point = top_->zero_point_;
  const auto int8_zero_point = [](int32_t zp) { return zp >= -128 && zp <= 127; };
  if (!int8_zero_point(requant_->input_zero_point) || !int8_zero_point(requant_->output_zero_point)) {
    NOLK_LOGE_F(kFunc, "DepthwiseCPUINT8: zero points %d, %d lie outside int8.", requant_->input_zero_point,
                requant_->output_zero_point);
    return;
  }
  if (kernel_->channel_scales_.size() < static_cast<size_t>(channels) ||
      !getConvDealedQuantizeParams(*requant_, kernel_->channel_scales_.data(), channels, nc8hw8_)) {
    NOLK_LOGE_F(kFunc, "DepthwiseCPUINT8: no usable per-channel scales for %d channels.", channels);
    return;
  }
  weights_ = static_cast<const int8_t*>(depthwise8BitTensors(kernel_, bias_, nc8hw8_, kFunc, bias_int32_));
  valid_ = weights_ != nullptr;
}

int DepthwiseCPUINT8::forward() {
  NOLK_LOGD("DepthwiseCPUINT8::forward begin ");
  Depthwise8Bit d{};
  const void* src = nullptr;
  void* dst = nullptr;
  if (!forward8Bit(kFunc, d, &src, &dst)) return -1;
  d.bias = bias_int32_.data();
  d.multipliers = requant_->multipliers.data();
  d.shifts = requant_->shifts.data();
  d.input_zero_point = requant_->input_zero_point;
  d.output_zero_point = requant_->output_zero_point;
  const auto* in = static_cast<const int8_t*>(src);
  auto* out = static_cast<int8_t*>(dst);
  if (data_format_ == 3) {
    depthwiseInt8ForNC8HW8(in, out, weights_, d);
  } else {
    depthwiseInt8ForNCHW(in, out, weights_, d);
  }
  NOLK_LOGD("DepthwiseCPUINT8::forward end ");
  return 0;
}

}  // namespace nolkllm
