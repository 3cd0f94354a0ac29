/*
 * Builds the Equal operator with a float leaf only. The constructor takes the second input from
 * the layer's inputs, and resize, after the layout check, gives the output the first input's
 * shape.
 */
#include "inference/runtime/cpu/op/equal_cpu.h"

#include "inference/runtime/cpu/arm/fp32/equal_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {
constexpr const char* kEqualFile = "inference/runtime/cpu/op/equal_cpu";
}

Operator* EqualCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                  std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<void, EqualCPUFP32, void, void>(kEqualFile, "EqualCPUCreator", inputs, outputs, weights,
                                                           layer, runtime);
}

EqualCPU::EqualCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, Runtime* runtime)
    : ClassicOperator("EqualCPU", inputs, outputs, weights, runtime) {
  bottom2_ = secondInput("EqualCPU", inputs);
  // A missing second input marks the operator invalid at construction.
  if (bottom2_ == nullptr) valid_ = false;
}

int EqualCPU::resize() {
  if (checkPlainOrNC4HW4("EqualCPU", data_format_) != 0) return -2;
  // Only the first input's shape is used here; the second is not compared.
  return setOutputShape(top_, nchw(bottom_));
}

}  // namespace nolkllm
