/*
 * Creates the Softmax operator with its fp32, uint8 and int8 leaves. The constructor reads the
 * axis from the layer parameters and remaps it for framework ids 0 and 4; the output shape is set
 * in the header.
 */
#include "inference/runtime/cpu/op/softmax_cpu.h"

#include "inference/runtime/cpu/arm/fp32/softmax_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/softmax_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/softmax_cpu_uint8.h"

namespace nolkllm {

Operator* SoftmaxCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                    std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::SoftmaxParam, SoftmaxCPUFP32, SoftmaxCPUUINT8, SoftmaxCPUINT8>(
      "inference/runtime/cpu/op/softmax_cpu", "SoftmaxCPUCreator", inputs, outputs, weights, layer, runtime);
}

SoftmaxCPU::SoftmaxCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                       std::vector<Tensor*>& weights, const lite::SoftmaxParam& param, Runtime* runtime)
    : ClassicOperator("SoftmaxCPU", inputs, outputs, weights, runtime) {
  axis_ = param.axis();
  NOLK_LOGD("SoftmaxCPU axis: %d.", axis_);
  // Axis -1 from framework id 4 becomes 1, while axis 2 stays 2; any other framework id keeps the
  // axis as given.
  if ((framework_id_ == 0 || framework_id_ == 4) && (axis_ == -1 || axis_ == 0 || axis_ == 3)) axis_ = 1;
}

}  // namespace nolkllm
