/*
 * Builds and sizes the LayerNorm operator. The creator builds the fp32 leaf from a layer that has
 * no parameter record. The constructor takes the gain and bias weights. resize checks the layout
 * and both weight arrays against the channel count before copying the input's dims to the output.
 */
#include "inference/runtime/cpu/op/layernorm_cpu.h"

#include "inference/runtime/cpu/arm/fp32/layernorm_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

Operator* LayerNormCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  // The parameter type is void because this constructor reads no layer parameters.
  return createClassicLeaf<void, LayerNormCPUFP32, void, void>(
      "inference/runtime/cpu/op/layernorm_cpu", "LayerNormCPUCreator", inputs, outputs, weights, layer, runtime);
}

LayerNormCPU::LayerNormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, Runtime* runtime)
    : ClassicOperator("LayerNormCPU", inputs, outputs, weights, runtime) {
  // Without two weights the operator is marked invalid before either is indexed, and gain_ and
  // bias_ stay null.
  if (!hasWeights("LayerNormCPU", weights, 2)) {
    valid_ = false;
    return;
  }
  gain_ = weights[0];
  bias_ = weights[1];
}

int LayerNormCPU::resize() {
  const std::vector<int> dims = nchw(bottom_);
  // One float per feature, whatever the layout.
  if (checkPlainOrNC4HW4("LayerNormCPU", data_format_) != 0 || checkPerChannel("LayerNormCPU", gain_, dims[1], 0) != 0 ||
      checkPerChannel("LayerNormCPU", bias_, dims[1], 0) != 0) {
    return -2;
  }
  return setOutputShape(top_, dims);
}

}  // namespace nolkllm
