/*
 * Builds and sizes the L2Norm operator. The creator builds the fp32 leaf. The constructor keeps
 * only the activation code. resize accepts NCHW or NC4HW4 and copies the input's dims to the
 * output unchanged.
 */
#include "inference/runtime/cpu/op/l2norm_cpu.h"

#include "inference/runtime/cpu/arm/fp32/l2norm_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

Operator* L2NormCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::L2NormParam, L2NormCPUFP32, void, void>(
      "inference/runtime/cpu/op/l2norm_cpu", "L2NormCPUCreator", inputs, outputs, weights, layer, runtime);
}

L2NormCPU::L2NormCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::L2NormParam& param, Runtime* runtime)
    : ClassicOperator("L2NormCPU", inputs, outputs, weights, runtime) {
  activation_ = activationCode(param.activation());
}

int L2NormCPU::resize() {
  // Any other layout returns -2 before the output shape is set.
  if (checkPlainOrNC4HW4("L2NormCPU", data_format_) != 0) return -2;
  return setOutputShape(top_, nchw(bottom_));
}

}  // namespace nolkllm
