/*
 * Sets up the uint8 depthwise leaf. The constructor builds the requantisation record and a kernel
 * copy whose padding channels hold the weight zero point. forward fills a Depthwise8Bit descriptor
 * from that record and dispatches by layout.
 */
#include "inference/runtime/cpu/arm/uint8/depthwise_cpu_uint8.h"

#include "inference/runtime/cpu/arm/quant8/conv_requant_record.h"

namespace nolkllm {

namespace {
constexpr const char* kDepthwiseUint8Func = "DepthwiseCPUUINT8";
}

DepthwiseCPUUINT8::DepthwiseCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::DepthwiseParam& param,
                                     Runtime* runtime)
    : DepthwiseCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  // Every early return below leaves the operator invalid; only the last line sets it valid again.
  valid_ = false;
  requant_ = uint8ConvRecord(bottom_, kernel_, top_, kDepthwiseUint8Func);
  if (requant_ == nullptr) return;
  const auto* kernel_bytes =
      static_cast<const uint8_t*>(depthwise8BitTensors(kernel_, bias_, nc8hw8_, kDepthwiseUint8Func, bias_int32_));
  if (kernel_bytes == nullptr) return;
  const std::vector<int>& k = kernel_->dims_;
  // Taps per channel is kh * kw, taken from kernel dims 2 and 3.
  const int64_t taps = static_cast<int64_t>(k[2]) * k[3];
  const int64_t channels = static_cast<int64_t>(bias_int32_.size());  // C, or whole blocks in NC8HW8
  weights_.assign(kernel_bytes, kernel_bytes + channels * taps);
  const auto zw = static_cast<uint8_t>(requant_->weight_zero_point);
  // The loop runs only when the bias holds more channels than k[1]. For example, with 5 real
  // channels in a block of 8, lanes 5..7 of every tap become zw.
  for (int64_t c = k[1]; c < channels; ++c) {
    // In NC8HW8, channel c sits in block c / 8 at lane c % 8, with taps blocks of 8 bytes per
    // block.
    for (int64_t t = 0; t < taps; ++t) weights_[((c / 8) * taps + t) * 8 + c % 8] = zw;
  }
  valid_ = true;
}

int DepthwiseCPUUINT8::forward() {
  NOLK_LOGD("DepthwiseCPUUINT8::forward begin ");
  Depthwise8Bit d{};
  const void* src = nullptr;
  void* dst = nullptr;
  // forward8Bit reports failures itself and fills the shape fields of `d` together with the
  // buffers.
  if (!forward8Bit(kDepthwiseUint8Func, d, &src, &dst)) return -1;
  d.bias = bias_int32_.data();
  // There is one multiplier and one shift for the whole tensor, so these point at single values.
  d.multipliers = &requant_->multiplier;
  d.shifts = &requant_->shift;
  d.input_zero_point = requant_->input_zero_point;
  d.weight_zero_point = requant_->weight_zero_point;
  d.output_zero_point = requant_->output_zero_point;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  // Layout 3 is NC8HW8.
  if (data_format_ == 3) {
    depthwiseUInt8ForNC8HW8(in, out, weights_.data(), d);
  } else {
    NOLK_LOGD("DepthwiseCPU UINT8 NCHW forward");
    depthwiseUInt8ForNCHW(in, out, weights_.data(), d);
  }
  NOLK_LOGD("Depthwise UINT8::forward end ");
  return 0;
}

}  // namespace nolkllm
