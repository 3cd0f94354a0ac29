/*
 * Builds the fp32 BatchMatMul leaf from a layer and sets its output shape: the constructor keeps
 * the type string and the second input, and resize derives the output dims from the NCHW sizes of
 * both inputs.
 */
#include "inference/runtime/cpu/op/batchmatmul_cpu.h"

#include "inference/runtime/cpu/arm/fp32/batchmatmul_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kBatchmatmulFile = "inference/runtime/cpu/op/batchmatmul_cpu";
}

Operator* BatchMatMulCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                        std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::BatchMatMulParam, BatchMatMulCPUFP32, void, void>(
      kBatchmatmulFile, "BatchMatMulCPUCreator", inputs, outputs, weights, layer, runtime);
}

BatchMatMulCPU::BatchMatMulCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                               std::vector<Tensor*>& weights, const lite::BatchMatMulParam& param, Runtime* runtime)
    : ClassicOperator("BatchMatMulCPU", inputs, outputs, weights, runtime) {
  // The type is read before the validity check, so it is kept even when the base constructor found
  // no input or output.
  if (param.type() != nullptr) type_ = param.type()->str();
  if (!valid_) return;
  if (inputs.size() < 2 || inputs[1] == nullptr) {
    NOLK_LOGE_F("create", "BatchMatMulCPU needs 2 inputs, got %d.", static_cast<int>(inputs.size()));
    valid_ = false;
    return;
  }
  second_ = inputs[1];
}

int BatchMatMulCPU::resize() {
  const std::vector<int> a = nchw(bottom_);
  const std::vector<int> b = nchw(second_);
  // Example: A [1, 2, 3, 4] and B [1, 2, 3, 4] share height and width, so the last dim is Bh = 3;
  // with B [1, 2, 4, 5] it stays Aw = 4.
  const int width = a[2] == b[2] && a[3] == b[3] ? b[2] : a[3];
  return setOutputShape(top_, {a[0], a[1], a[2], width});
}

}  // namespace nolkllm
