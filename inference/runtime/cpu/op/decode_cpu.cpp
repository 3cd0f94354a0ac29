/*
 * Builds the Decode family, which has no parameter table and only an fp32 leaf. The creator passes
 * void for Param and for the uint8 and int8 leaves, and resize copies the input's shape to the
 * output.
 */
#include "inference/runtime/cpu/op/decode_cpu.h"

#include "inference/runtime/cpu/arm/fp32/decode_cpu_fp32.h"

namespace nolkllm {

Operator* DecodeCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  // With Param void the layer is never read, so a null layer still creates the operator.
  return createClassicLeaf<void, DecodeCPUFP32, void, void>("inference/runtime/cpu/op/decode_cpu", "DecodeCPUCreator",
                                                            inputs, outputs, weights, layer, runtime);
}

int DecodeCPU::resize() { return setOutputShape(top_, nchw(bottom_)); }

}  // namespace nolkllm
