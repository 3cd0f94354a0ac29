/*
 * Builds the Conv2d family. The creator chooses the leaf by data type, and the constructor passes
 * pads, strides, dilations, activation, bias flag and padding method to ConvolutionCPU. resize
 * either treats the layer as a fully connected layer over the flattened image or hands over to
 * resizeConvolution. The predicates test the kernel shape, pads and strides.
 */
#include "inference/runtime/cpu/op/conv2d_cpu.h"

#include "inference/runtime/cpu/arm/fp32/conv2d_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/conv2d_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/conv2d_cpu_uint8.h"

namespace nolkllm {

namespace {
constexpr const char* kConv2dFile = "inference/runtime/cpu/op/conv2d_cpu";
}

Operator* Conv2dCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::Conv2dParam, Conv2dCPUFP32, Conv2dCPUUINT8, Conv2dCPUINT8>(
      kConv2dFile, "Conv2dCPUCreator", inputs, outputs, weights, layer, runtime);
}

// Padding method 0 sets same_, the implicit-padding rule of convOutputSize.
Conv2dCPU::Conv2dCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime)
    : ConvolutionCPU("Conv2dCPU", inputs, outputs, weights, readParams(param, param.padding_method() == 0),
                     runtime) {}

bool Conv2dCPU::flattensInput() const {
  // Example: framework id 1, kernel [10, 12, 1, 1] and input [1, 3, 2, 2] qualify, and resize then
  // requires 12 == 3 * 2 * 2.
  return (framework_id_ == 1 || framework_id_ == 3) && bottom_->dim(2) != 1 && kernel_->dims_[1] != bottom_->dim(1);
}

bool Conv2dCPU::oneByOne() const {
  const std::vector<int>& k = kernel_->dims_;
  // pads_ is rewritten by resizeConvolution, so the answer matches the shapes only after a resize.
  return k[2] == 1 && k[3] == 1 && pads_[0] == 0 && pads_[1] == 0 && pads_[2] == 0 && pads_[3] == 0;
}

bool Conv2dCPU::pointwise() const { return oneByOne() && strides_[2] == 1 && strides_[3] == 1; }

int Conv2dCPU::resize() {
  NOLK_LOGD("Conv2dCPU resize.");
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int>& k = kernel_->dims_;
  if (flattensInput()) {
    // C * H * W is taken in 64 bits so a large image cannot wrap before it is compared with the
    // kernel's input count.
    const int64_t flat = static_cast<int64_t>(in[1]) * in[2] * in[3];
    if (k[2] != 1 || k[3] != 1 || k[1] != flat) {
      NOLK_LOGE_F("resize", "Conv2dCPU: kernel [%d, %d, %d, %d] does not fit input [%d, %d, %d, %d].", k[0], k[1],
                  k[2], k[3], in[0], in[1], in[2], in[3]);
      return -1;
    }
    return setOutputShape(top_, {in[0], k[0], 1, 1});
  }
  // Outside the flattened case, the kernel's input channels must equal the input's C exactly.
  if (k[1] != in[1]) {
    NOLK_LOGE_F("resize", "Conv2dCPU: kernel of %d input channels for an input of %d.", k[1], in[1]);
    return -1;
  }
  return resizeConvolution(k[0]);
}

}  // namespace nolkllm
