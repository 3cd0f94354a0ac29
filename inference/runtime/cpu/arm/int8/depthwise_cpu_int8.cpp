/*
 * The int8 depthwise leaf: the constructor builds the requantisation record and checks the weight
 * and bias tensors, and forward fills a Depthwise8Bit record and runs the kernel for the layout.
 */
#include "inference/runtime/cpu/arm/int8/depthwise_cpu_int8.h"

#include "inference/runtime/cpu/arm/quant8/conv_requant_record.h"

namespace nolkllm {

namespace {
constexpr const char* kDepthwiseInt8Func = "DepthwiseCPUINT8";
}

DepthwiseCPUINT8::DepthwiseCPUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::DepthwiseParam& param, Runtime* runtime)
    : DepthwiseCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  // Cleared first, so every early return below leaves the layer invalid.
  valid_ = false;
  // For depthwise, kernel_->dims_[1] gives the channel count.
  requant_ = int8ConvRecord(bottom_, kernel_, top_, kernel_->dims_[1], nc8hw8_, kDepthwiseInt8Func);
  if (requant_ == nullptr) return;
  weights_ = static_cast<const int8_t*>(depthwise8BitTensors(kernel_, bias_, nc8hw8_, kDepthwiseInt8Func, bias_int32_));
  valid_ = weights_ != nullptr;
}

int DepthwiseCPUINT8::forward() {
  NOLK_LOGD("DepthwiseCPUINT8::forward begin ");
  Depthwise8Bit d{};
  const void* src = nullptr;
  void* dst = nullptr;
  // forward8Bit fills the record's shape and the buffers; its failure returns -1.
  if (!forward8Bit(kDepthwiseInt8Func, d, &src, &dst)) return -1;
  d.bias = bias_int32_.data();
  d.multipliers = requant_->multipliers.data();
  d.shifts = requant_->shifts.data();
  d.input_zero_point = requant_->input_zero_point;
  d.output_zero_point = requant_->output_zero_point;
  const auto* in = static_cast<const int8_t*>(src);
  auto* out = static_cast<int8_t*>(dst);
  // Format 3 takes the NC8HW8 kernel; every other format that forward8Bit accepts goes to the NCHW
  // loop.
  if (data_format_ == 3) {
    depthwiseInt8ForNC8HW8(in, out, weights_, d);
  } else {
    depthwiseInt8ForNCHW(in, out, weights_, d);
  }
  NOLK_LOGD("DepthwiseCPUINT8::forward end ");
  return 0;
}

}  // namespace nolkllm
