/*
 * Builds two transposed-convolution families on ConvolutionCPU, each with only an fp32 leaf.
 * DeConv2D derives each output axis from stride, dilated kernel and pads. DepthDeConv2D uses an
 * upsampling factor fixed at construction from the declared shapes. Both refuse anything but same
 * padding, and both pass each axis through deconvAxis, which keeps the explicit result for caffe,
 * pytorch and onnx and rebalances the pads otherwise.
 */
#include "inference/runtime/cpu/op/deconv2d_cpu.h"

#include <climits>
#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/deconv2d_cpu_fp32.h"
#include "inference/runtime/cpu/arm/fp32/depthdeconv2d_cpu_fp32.h"

namespace nolkllm {

namespace {

constexpr const char* kDeconv2dFile = "inference/runtime/cpu/op/deconv2d_cpu";

// Example: kernel 3 at dilation 2 spans 5.
int64_t extentOf(int kernel, int dilation) { return static_cast<int64_t>(kernel - 1) * dilation + 1; }

// Output extent of one axis: `explicit_pads` for caffe, pytorch and onnx (kept), else `implicit` with
// the model's total pad split before and after. 0 when it would be empty or not fit an int.
int deconvAxis(int framework_id, int64_t explicit_pads, int64_t implicit, int& pad_before, int& pad_after) {
  int64_t out = explicit_pads;
  if (framework_id < 1 || framework_id > 3) {
    // The total is rebalanced with the extra pixel after: pads 3 and 0 become 1 and 2.
    const int total = pad_before + pad_after;
    pad_before = total / 2;
    pad_after = total - total / 2;
    out = implicit;
  }
  // A result below 1 or beyond INT_MAX becomes 0, which both resizes refuse.
  return out < 1 || out > INT_MAX ? 0 : static_cast<int>(out);
}

// The constructor's debug lines of both families.
void logParams(const char* op_name, const std::vector<int>& strides, const std::vector<int>& dilations,
               const std::vector<int>& pads, int padding_method) {
  NOLK_LOGD("%s strides: %u %u %u %u.", op_name, strides[0], strides[1], strides[2], strides[3]);
  NOLK_LOGD("%s dilations: %u %u %u %u.", op_name, dilations[0], dilations[1], dilations[2], dilations[3]);
  NOLK_LOGD("%s pads: %u %u %u %u.", op_name, pads[0], pads[1], pads[2], pads[3]);
  NOLK_LOGD("%s padding_method: %u.", op_name, padding_method);
}

}  // namespace

Operator* DeConv2DCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::DeConv2DParam, DeConv2DCPUFP32, void, void>(kDeconv2dFile, "DeConv2DCPUCreator",
                                                                             inputs, outputs, weights, layer, runtime);
}

Operator* DepthDeConv2DCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                          std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                          Runtime* runtime) {
  return createClassicLeaf<lite::DepthDeConv2DParam, DepthDeConv2DCPUFP32, void, void>(
      kDeconv2dFile, "DepthDeConv2DCPUCreator", inputs, outputs, weights, layer, runtime);
}

DeConv2DCPU::DeConv2DCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                         std::vector<Tensor*>& weights, const lite::DeConv2DParam& param, Runtime* runtime)
    : ConvolutionCPU("DeConv2DCPU", inputs, outputs, weights, readParams(param, param.padding_method() == 0),
                     runtime) {
  // Only a valid operator is logged, since its pads and strides were checked to have 4 entries.
  if (valid_) logParams("DeConv2DCPU", strides_, dilations_, pads_, param.padding_method());
}

int DeConv2DCPU::resize() {
  // same_ is false unless padding method 0 was given, and that case returns -2 before any shape is
  // read.
  if (!same_) {
    NOLK_LOGE_F("resize", "DeConv2DCPU: not support valid padding yet.");
    return -2;
  }
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int>& k = kernel_->dims_;
  // k[1] must equal the input's C, and k[0] becomes the output's channels.
  if (k[1] != in[1]) {
    NOLK_LOGE_F("resize", "DeConv2DCPU: kernel of %d input channels for an input of %d.", k[1], in[1]);
    return -1;
  }
  const int64_t sh = strides_[2], sw = strides_[3];
  // Example: kernel 3, dilation 1, pads 1 and 1, stride 2, H 4 gives 3 - 2 + 2 * 3 = 7. The
  // implicit height is 2 * 4 = 8.
  const int64_t explicit_h = extentOf(k[2], dilations_[2]) - pads_[0] - pads_[2] + sh * (in[2] - 1);
  const int64_t explicit_w = extentOf(k[3], dilations_[3]) - pads_[1] - pads_[3] + sw * (in[3] - 1);
  // The rows rebalance top and bottom; the columns rebalance left (pads_[3]) before and right
  // (pads_[1]) after.
  const int oh = deconvAxis(framework_id_, explicit_h, sh * in[2], pads_[0], pads_[2]);
  const int ow = deconvAxis(framework_id_, explicit_w, sw * in[3], pads_[3], pads_[1]);
  // The input sizes are checked here as well. With H 0, kernel 5, stride 1 and no pads, the
  // explicit height is 5 - 1 = 4, which deconvAxis alone would accept.
  if (in[2] < 1 || in[3] < 1 || oh == 0 || ow == 0) {
    NOLK_LOGE_F("resize", "DeConv2DCPU: input %d x %d gives no output.", in[2], in[3]);
    return -1;
  }
  return setOutputShape(top_, {in[0], k[0], oh, ow});
}

// Output height plus the dilated kernel extent minus 1: output 7 with kernel 3 gives 9.
int64_t DeConv2DCPU::expandedHeight() const { return top_->dim(2) + extentOf(kernel_->dims_[2], dilations_[2]) - 1; }
int64_t DeConv2DCPU::expandedWidth() const { return top_->dim(3) + extentOf(kernel_->dims_[3], dilations_[3]) - 1; }

DepthDeConv2DCPU::DepthDeConv2DCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::DepthDeConv2DParam& param,
                                   Runtime* runtime)
    : ConvolutionCPU("DepthDeConv2DCPU", inputs, outputs, weights, readParams(param, param.padding_method() == 0),
                     runtime) {
  if (!valid_) return;
  logParams("DepthDeConv2DCPU", strides_, dilations_, pads_, param.padding_method());
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  // The factor is ceil(out / in) of the shapes declared at construction: out 10 over in 4 gives 3.
  // A non-positive input size gives 0.
  factor_h_ = in[2] > 0 ? static_cast<int>((static_cast<int64_t>(out[2]) + in[2] - 1) / in[2]) : 0;
  factor_w_ = in[3] > 0 ? static_cast<int>((static_cast<int64_t>(out[3]) + in[3] - 1) / in[3]) : 0;
}

int DepthDeConv2DCPU::resize() {
  if (!same_) {
    NOLK_LOGE_F("resize", "DepthDeConv2DCPU: not support valid padding yet.");
    return -2;
  }
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int>& k = kernel_->dims_;
  // Depthwise: the kernel's first dimension must equal the input's channels, and it also sets the
  // output's channels.
  if (k[0] != in[1]) {
    NOLK_LOGE_F("resize", "DepthDeConv2DCPU: kernel of %d channels for an input of %d.", k[0], in[1]);
    return -1;
  }
  const int64_t fh = factor_h_, fw = factor_w_;
  // Example: factor 3 and H 4 give 3 * 3 + 1 = 10 explicitly, or 12 implicitly.
  const int oh = deconvAxis(framework_id_, fh * (in[2] - 1) + 1, fh * in[2], pads_[0], pads_[2]);
  const int ow = deconvAxis(framework_id_, fw * (in[3] - 1) + 1, fw * in[3], pads_[3], pads_[1]);
  if (in[2] < 1 || in[3] < 1 || oh == 0 || ow == 0) {
    NOLK_LOGE_F("resize", "DepthDeConv2DCPU: input %d x %d gives no output.", in[2], in[3]);
    return -1;
  }
  return setOutputShape(top_, {in[0], k[0], oh, ow});
}

}  // namespace nolkllm
