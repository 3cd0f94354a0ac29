/*
 * Creates the add operator through createClassicLeaf, which picks an fp32, uint8 or int8 leaf. The
 * constructor keeps the fused activation code and the second input, and the operator is invalid
 * without that input. resize checks the layout first and then gives the output the first input's
 * shape.
 */
#include "inference/runtime/cpu/op/add_cpu.h"

#include "inference/runtime/cpu/arm/fp32/add_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/add_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/add_cpu_uint8.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {
constexpr const char* kAddFile = "inference/runtime/cpu/op/add_cpu";
}

Operator* AddCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::AddParam, AddCPUFP32, AddCPUUINT8, AddCPUINT8>(kAddFile, "AddCPUCreator", inputs,
                                                                                outputs, weights, layer, runtime);
}

AddCPU::AddCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               const lite::AddParam& param, Runtime* runtime)
    : ClassicOperator("AddCPU", inputs, outputs, weights, runtime) {
  activation_ = activationCode(param.activation());
  // secondInput takes the op name, and returns null when the layer has no usable second input.
  bottom2_ = secondInput("AddCPU", inputs);
  if (bottom2_ == nullptr) valid_ = false;
}

int AddCPU::resize() {
  // The layout is checked before the output shape is written, so a refused layout leaves top_
  // untouched.
  if (checkPlainOrNC4HW4("AddCPU", data_format_) != 0) return -2;
  return setOutputShape(top_, nchw(bottom_));
}

}  // namespace nolkllm
