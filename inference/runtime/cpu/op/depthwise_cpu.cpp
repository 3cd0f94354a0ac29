#include "inference/runtime/cpu/op/depthwise_cpu.h"

#include "inference/runtime/cpu/arm/fp32/depthwise_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kFile = "inference/runtime/cpu/op/depthwise_cpu";
}

Operator* DepthwiseCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::DepthwiseParam, DepthwiseCPUFP32, void, void>(kFile, "DepthwiseCPUCreator", inputs,
                                                                               outputs, weights, layer, runtime);
}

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
