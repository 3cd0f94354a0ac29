/*
 * Holds the convolution code the families share. The constructor checks the parameters and weight
 * tensors and binds kernel_ and bias_. resizeConvolution turns the input shape into the output
 * shape through convOutputSize per axis and stores the rewritten pads. fp32Forward and
 * geometryFp32 then gather what an fp32 forward reads, so they depend on a resize having set the
 * output shape and pads_.
 */
#include "inference/runtime/cpu/op/convolution_cpu.h"

#include <cstdint>
#include <cstdlib>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

int convOutputSize(int framework_id, bool same, ConvAxis& axis) {
  // Dilated extent: kernel 3 at dilation 2 spans 5 input pixels.
  const int64_t extent = static_cast<int64_t>(axis.kernel - 1) * axis.dilation + 1;
  // An empty input or a zero stride gives 0, which resizeConvolution refuses.
  if (axis.in <= 0 || axis.stride <= 0) return 0;
  if (framework_id >= 1 && framework_id <= 3) {
    const int64_t span = static_cast<int64_t>(axis.in) + axis.pad_before + axis.pad_after - extent;
    // Example: in 7, pads 1 + 1, extent 3, stride 2 gives span 6 and output 6 / 2 + 1 = 4.
    return span < 0 ? 0 : static_cast<int>(span / axis.stride + 1);
  }
  if (same) {
    // Example: in 7, stride 2 gives out 4. Extent 3 gives total 3 * 2 + 3 - 7 = 2, so the pads are
    // 1 and 1. Extent 2 gives total 1, so the pads are 0 before and 1 after.
    const int out = static_cast<int>((static_cast<int64_t>(axis.in) + axis.stride - 1) / axis.stride);
    int64_t total = static_cast<int64_t>(out - 1) * axis.stride + extent - axis.in;
    if (total < 0) total = 0;  // a kernel smaller than the stride needs no padding
    axis.pad_before = static_cast<int>(total / 2);
    axis.pad_after = static_cast<int>(total - total / 2);
    return out;
  }
  const int64_t span = static_cast<int64_t>(axis.in) + 1 - extent;
  // Example: in 7, extent 3, stride 2 gives span 5 and output 5 / 2 = 2.
  return span <= 0 ? 0 : static_cast<int>(span / axis.stride);
}

ConvolutionCPU::ConvolutionCPU(const char* op_name, std::vector<FeatureMap*>& inputs,
                               std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights, const Params& params,
                               Runtime* runtime)
    : ClassicOperator(op_name, inputs, outputs, weights, runtime) {
  activation_ = params.activation >= 1 && params.activation <= 12 ? params.activation : 0;
  use_bias_ = params.use_bias;
  same_ = params.same;
  quant_type_ = runtime != nullptr ? runtime->quant_type_ : 0;
  nc8hw8_ = data_format_ == 3;
  if (!valid_) return;
  // valid_ is cleared while checking, so every early return below leaves the operator invalid;
  // only reaching the end sets it again.
  valid_ = false;
  // Index 2 is the rows and index 3 the columns. Both must have a stride and dilation of at least
  // 1, since convOutputSize divides by the stride.
  if (!readParamVector(params.pads, pads_) || !readParamVector(params.strides, strides_) ||
      !readParamVector(params.dilations, dilations_) || strides_[2] < 1 || strides_[3] < 1 || dilations_[2] < 1 ||
      dilations_[3] < 1) {
    NOLK_LOGE_F("create", "%s: invalid parameters.", op_name);
    return;
  }
  const size_t needed = use_bias_ ? 2 : 1;
  // With use_bias the bias is weights[1]. Tensors past the needed count are ignored.
  if (weights.size() < needed || weights[0] == nullptr || (use_bias_ && weights[1] == nullptr)) {
    NOLK_LOGE_F("create", "%s needs %d weight tensors, got %d.", op_name, static_cast<int>(needed),
                static_cast<int>(weights.size()));
    return;
  }
  kernel_ = weights[0];
  if (use_bias_) bias_ = weights[1];
  const std::vector<int>& k = kernel_->dims_;
  // Every later use indexes dims_[0] to dims_[3] directly, so the 4-D positive shape is settled
  // here once.
  if (k.size() != 4 || k[0] <= 0 || k[1] <= 0 || k[2] <= 0 || k[3] <= 0) {
    NOLK_LOGE_F("create", "%s: kernel [%s] is not a 4-D shape of positive sizes.", op_name, kernel_->name_.c_str());
    return;
  }
  valid_ = true;
}

int ConvolutionCPU::resizeConvolution(int out_channels) {
  const std::vector<int> in = nchw(bottom_);
  // The rows take pads_[0] (top) and pads_[2] (bottom). The columns take pads_[3] (left) before
  // and pads_[1] (right) after, following the top, right, bottom, left order.
  ConvAxis rows{in[2], kernel_->dims_[2], strides_[2], dilations_[2], pads_[0], pads_[2]};
  ConvAxis cols{in[3], kernel_->dims_[3], strides_[3], dilations_[3], pads_[3], pads_[1]};
  const int oh = convOutputSize(framework_id_, same_, rows);
  const int ow = convOutputSize(framework_id_, same_, cols);
  if (oh <= 0 || ow <= 0) {
    NOLK_LOGE_F("resize", "%s: input %d x %d gives an empty output %d x %d.", op_name_, in[2], in[3], oh, ow);
    return -1;
  }
  // The pads are written back in the same top, right, bottom, left order, so same padding keeps
  // the pads of the last resize.
  pads_ = {rows.pad_before, cols.pad_after, rows.pad_after, cols.pad_before};
  return setOutputShape(top_, {in[0], out_channels, oh, ow});
}

bool ConvolutionCPU::fp32Forward(const char* leaf, Fp32Forward& f) const {
  if (data_format_ != 1) {
    NOLK_LOGE_F("forward", "%s: data format %d is not computed; only NC4HW4 is.", leaf, data_format_);
    return false;
  }
  f.in = nchw(bottom_);
  f.out = nchw(top_);
  // The image count comes from the output's N, as an absolute value.
  f.images = std::llabs(static_cast<int64_t>(f.out[0]));
  f.in_blocks = channelBlocks(f.in[1], 4);
  f.out_blocks = channelBlocks(f.out[1], 4);
  f.in_plane = static_cast<int64_t>(f.in[2]) * f.in[3];
  f.out_plane = static_cast<int64_t>(f.out[2]) * f.out[3];
  // Both sizes count whole blocks of 4 channels per image plane, padding channels included, so
  // memory short of the padded extent fails here.
  f.src = static_cast<const float*>(blockData(bottom_, f.images * f.in_blocks * 4 * f.in_plane, 4, "forward"));
  f.dst = static_cast<float*>(blockData(top_, f.images * f.out_blocks * 4 * f.out_plane, 4, "forward"));
  f.weights = static_cast<const float*>(kernel_->memory_);
  f.bias = bias_ != nullptr ? static_cast<const float*>(bias_->memory_) : nullptr;
  return f.src != nullptr && f.dst != nullptr;
}

ConvGeometryFp32 ConvolutionCPU::geometryFp32(const Fp32Forward& f, int64_t in_blocks) const {
  const std::vector<int>& k = kernel_->dims_;
  // The fields follow the order rows, columns in, rows, columns out, kernel, strides, dilations,
  // then the pads as stored: top, right, bottom, left.
  return {f.in[2],       f.in[3],       f.out[2], f.out[3], k[2],     k[3],     strides_[2], strides_[3],
          dilations_[2], dilations_[3], pads_[0], pads_[1], pads_[2], pads_[3], in_blocks};
}

}  // namespace nolkllm
