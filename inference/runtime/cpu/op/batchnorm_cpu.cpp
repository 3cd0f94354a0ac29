/*
 * Creates the fp32 BatchNorm leaf: the constructor takes the activation code and the two
 * per-channel weight tensors, and resize checks the layout and weight sizes before copying the
 * input shape to the output.
 */
#include "inference/runtime/cpu/op/batchnorm_cpu.h"

#include "inference/runtime/cpu/arm/fp32/batchnorm_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

Operator* BatchNormCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::BatchNormParam, BatchNormCPUFP32, void, void>(
      "inference/runtime/cpu/op/batchnorm_cpu", "BatchNormCPUCreator", inputs, outputs, weights, layer, runtime);
}

BatchNormCPU::BatchNormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, const lite::BatchNormParam& param, Runtime* runtime)
    : ClassicOperator("BatchNormCPU", inputs, outputs, weights, runtime) {
  activation_ = activationCode(param.activation());
  // weights[0] and weights[1] must both be present and non-null; the activation is read first, so
  // it is set even when this check fails.
  if (!hasWeights("BatchNormCPU", weights, 2)) {
    valid_ = false;
    return;
  }
  scale_ = weights[0];
  bias_ = weights[1];
}

int BatchNormCPU::resize() {
  const std::vector<int> dims = nchw(bottom_);
  // Example: 6 channels in NC4HW4 need a and b of at least 8 floats each, with shapes declaring 6
  // or more values.
  if (checkNC4HW4("BatchNormCPU", data_format_) != 0 || checkPerChannel("BatchNormCPU", scale_, dims[1], 1) != 0 ||
      checkPerChannel("BatchNormCPU", bias_, dims[1], 1) != 0) {
    return -2;
  }
  return setOutputShape(top_, dims);
}

}  // namespace nolkllm
