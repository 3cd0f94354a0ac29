#include "inference/runtime/cpu/op/depthwise_cpu.h"

namespace nolkllm {

DepthwiseCPU::DepthwiseCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, const lite::DepthwiseParam& param, Runtime* runtime)
    : ConvolutionCPU("DepthwiseCPU", inputs, outputs, weights, readParams(param, param.padding_method() == 0),
                     runtime) {}

int DepthwiseCPU::resize() {
  const int channels = kernel_->dims_[1];
  if (bottom_->dim(1) != channels) {
    NOLK_LOGE_F("resize", "DepthwiseCPU: kernel of %d channels for an input of %d.", channels, bottom_->dim(1));
    return -1;
  }
  return resizeConvolution(channels);
}

}  // namespace nolkllm
