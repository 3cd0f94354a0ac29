/*
 * Builds and sizes the Mean operator. The creator builds the fp32 leaf. The constructor keeps the
 * axis. resize refuses inputs with nothing to average and sets one value per channel, keeping the
 * batch unless the axis is 0.
 */
#include "inference/runtime/cpu/op/mean_cpu.h"

#include "inference/runtime/cpu/arm/fp32/mean_cpu_fp32.h"

namespace nolkllm {

Operator* MeanCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::MeanParam, MeanCPUFP32, void, void>(
      "inference/runtime/cpu/op/mean_cpu", "MeanCPUCreator", inputs, outputs, weights, layer, runtime);
}

MeanCPU::MeanCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                 const lite::MeanParam& param, Runtime* runtime)
    : ClassicOperator("MeanCPU", inputs, outputs, weights, runtime) {
  axis_ = param.axis();
  NOLK_LOGD("MeanCPU axis: %d", axis_);
}

int MeanCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  // A zero batch, or a height or width of 0 or less, leaves no values to average.
  if (in[0] == 0 || in[2] <= 0 || in[3] <= 0) {
    NOLK_LOGE_F("resize", "MeanCPU: [%d, %d, %d, %d] has no values to average.", in[0], in[1], in[2], in[3]);
    return -2;
  }
  // An input of [4, 8, 7, 7] gives [1, 8, 1, 1] for axis 0 and [4, 8, 1, 1] for any other axis.
  return setOutputShape(top_, {axis_ == 0 ? 1 : in[0], in[1], 1, 1});
}

}  // namespace nolkllm
