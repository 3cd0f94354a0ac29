/*
 * Builds the grouped convolution operator, float only. The constructor reads the shared
 * convolution parameters and the group count, and derives height and width ratios from the
 * declared shapes. resize then checks that the group splits the channels before the shared
 * convolution resize sets the output with the kernel's output channel count.
 */
#include "inference/runtime/cpu/op/group_conv2d_cpu.h"

#include "inference/runtime/cpu/arm/fp32/group_conv2d_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kGroupConv2dFile = "inference/runtime/cpu/op/group_conv2d_cpu";

// Ceiling of out / in, 0 when in is not positive; e.g. out 7 and in 3 give 3.
int ceilRatio(int out, int in) { return in > 0 ? (out + in - 1) / in : 0; }

}  // namespace

Operator* GroupConv2DCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                        std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::GroupConv2DParam, GroupConv2DCPUFP32, void, void>(
      kGroupConv2dFile, "GroupConv2DCPUCreator", inputs, outputs, weights, layer, runtime);
}

GroupConv2DCPU::GroupConv2DCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                               std::vector<Tensor*>& weights, const lite::GroupConv2DParam& param, Runtime* runtime)
    : ConvolutionCPU("GroupConv2DCPU", inputs, outputs, weights, readParams(param, false), runtime), group_(param.group()) {
  NOLK_LOGD("GroupConv2DCPU strides: %u %u %u %u.", strides_[0], strides_[1], strides_[2], strides_[3]);
  NOLK_LOGD("GroupConv2DCPU dilations: %u %u %u %u.", dilations_[0], dilations_[1], dilations_[2], dilations_[3]);
  NOLK_LOGD("GroupConv2DCPU pads: %u %u %u %u.", pads_[0], pads_[1], pads_[2], pads_[3]);
  NOLK_LOGD("GroupConv2DCPU group: %d.", group_);
  // The group check and the ratios are reached only while the operator is still valid.
  if (!valid_) return;
  if (group_ < 1) {
    NOLK_LOGE_F("create", "GroupConv2DCPU: invalid parameters.");
    valid_ = false;
    return;
  }
  // Taken once from the shapes declared at construction and not recomputed by resize; e.g. heights
  // 7 and 3 give 3.
  height_ratio_ = ceilRatio(top_->dim(2), bottom_->dim(2));
  width_ratio_ = ceilRatio(top_->dim(3), bottom_->dim(3));
}

int GroupConv2DCPU::resize() {
  const int in_channels = bottom_->dim(1);
  const int out_channels = kernel_->dims_[0];
  // Each group reads kernel dim 1 input channels, so that dim times the group must equal the
  // input's channels. E.g. 32 channels with group 4 need dim 1 = 8 and an output count divisible
  // by 4. The product is formed in 64 bits so it cannot overflow int.
  if (in_channels % group_ != 0 || out_channels % group_ != 0 ||
      static_cast<int64_t>(kernel_->dims_[1]) * group_ != in_channels) {
    NOLK_LOGE_F("resize", "GroupConv2DCPU: group %d does not split %d input channels (kernel takes %d) and %d output "
                "channels.", group_, in_channels, kernel_->dims_[1], out_channels);
    return -1;
  }
  const int result = resizeConvolution(out_channels);
  if (result == 0) {
    NOLK_LOGD("GroupConv2dCPU resize to %d, %d, %d, %d", top_->dim(0), top_->dim(1), top_->dim(2), top_->dim(3));
  }
  return result;
}

}  // namespace nolkllm
