/*
 * Creates the ArgMax operator through createClassicLeaf, which has only an fp32 leaf. The
 * constructor records the axis, and the header's resize sets the output to [N, 1, H, W].
 */
#include "inference/runtime/cpu/op/argmax_cpu.h"

#include "inference/runtime/cpu/arm/fp32/argmax_cpu_fp32.h"

namespace nolkllm {

Operator* ArgMaxCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::ArgMaxParam, ArgMaxCPUFP32, void, void>(
      "inference/runtime/cpu/op/argmax_cpu", "ArgMaxCPUCreator", inputs, outputs, weights, layer, runtime);
}

ArgMaxCPU::ArgMaxCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::ArgMaxParam& param, Runtime* runtime)
    : ClassicOperator("ArgMaxCPU", inputs, outputs, weights, runtime) {
  // Stored and logged only. The constructor does not check it against a supported axis.
  axis_ = param.axis();
  NOLK_LOGD("ArgMaxCPU axis: %d.", axis_);
}

}  // namespace nolkllm
