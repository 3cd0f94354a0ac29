/*
 * Builds and sizes the InstanceNorm operator. The creator hands the layer to the fp32 leaf. The
 * constructor reads epsilon, the activation code, the flag and the gain and bias weights. resize
 * checks the layout, both weight arrays against the channel count and the plane size, then gives
 * the output the input's dims.
 */
#include "inference/runtime/cpu/op/instancenorm_cpu.h"

#include "inference/runtime/cpu/arm/fp32/instancenorm_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

Operator* InstanceNormCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                         std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                         Runtime* runtime) {
  // Only an fp32 leaf is named here; the other kind slots are void.
  return createClassicLeaf<lite::InstanceNormParam, InstanceNormCPUFP32, void, void>(
      "inference/runtime/cpu/op/instancenorm_cpu", "InstanceNormCPUCreator", inputs, outputs, weights, layer, runtime);
}

InstanceNormCPU::InstanceNormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::InstanceNormParam& param, Runtime* runtime)
    : ClassicOperator("InstanceNormCPU", inputs, outputs, weights, runtime) {
  epsilon_ = param.epsilon();
  activation_ = activationCode(param.activation());
  flag_ = param.param_2();
  // With fewer than two weights the operator is marked invalid before weights[0] or weights[1] is
  // indexed, so gain_ and bias_ stay null.
  if (!hasWeights("InstanceNormCPU", weights, 2)) {
    valid_ = false;
    return;
  }
  gain_ = weights[0];
  bias_ = weights[1];
}

int InstanceNormCPU::resize() {
  const std::vector<int> dims = nchw(bottom_);
  if (checkNC4HW4("InstanceNormCPU", data_format_) != 0 || checkPerChannel("InstanceNormCPU", gain_, dims[1], 1) != 0 ||
      checkPerChannel("InstanceNormCPU", bias_, dims[1], 1) != 0) {
    return -2;
  }
  // Per-channel statistics divide by the plane's pixel count. A 0 x 7 plane, or any non-positive
  // product, is refused here.
  if (dims[2] * dims[3] <= 0) {
    NOLK_LOGE_F("resize", "InstanceNormCPU: a plane of %d x %d pixels has no statistics.", dims[2], dims[3]);
    return -2;
  }
  return setOutputShape(top_, dims);
}

}  // namespace nolkllm
