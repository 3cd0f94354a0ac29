/*
 * Creates the activation operator through createClassicLeaf, which picks between an fp32 leaf and
 * a uint8 leaf and has no third choice. The constructor keeps the layer's activation code, and
 * resize gives the output the input's NCHW shape.
 */
#include "inference/runtime/cpu/op/activation_cpu.h"

#include "inference/runtime/cpu/arm/fp32/activation_cpu_fp32.h"
#include "inference/runtime/cpu/arm/uint8/activation_cpu_uint8.h"

namespace nolkllm {

namespace {
constexpr const char* kActivationFile = "inference/runtime/cpu/op/activation_cpu";
}

Operator* ActivationCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::ActivationParam, ActivationCPUFP32, ActivationCPUUINT8, void>(
      kActivationFile, "ActivationCPUCreator", inputs, outputs, weights, layer, runtime);
}

ActivationCPU::ActivationCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::ActivationParam& param, Runtime* runtime)
    : ClassicOperator("ActivationCPU", inputs, outputs, weights, runtime) {
  const int code = param.activation();
  // Codes outside 1 to 12 become 0. For example, 13 or -1 are both stored as 0.
  activation_ = code >= 1 && code <= 12 ? code : 0;
  NOLK_LOGD("ActivationCPU: activation type is %d.", activation_);
}

int ActivationCPU::resize() { return setOutputShape(top_, nchw(bottom_)); }

}  // namespace nolkllm
