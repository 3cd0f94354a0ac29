#include "inference/runtime/cpu/op/embedding_cpu.h"

#include "inference/runtime/cpu/arm/fp32/embedding_cpu_fp32.h"

namespace nolkllm {

namespace {
// The table tensor both families read; null (logged) without one.
const Tensor* tableOf(const std::vector<Tensor*>& weights, const char* op_name) {
  const Tensor* table = weights.empty() ? nullptr : weights[0];
  if (table == nullptr) NOLK_LOGE_F(op_name, "%s: invalid parameters.", op_name);
  return table;
}
}  // namespace

Operator* EmbeddingCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<void, EmbeddingCPUFP32, void, void>("inference/runtime/cpu/op/embedding_cpu",
                                                               "EmbeddingCPUCreator", inputs, outputs, weights, layer,
                                                               runtime);
}

Operator* PosEncodeCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<void, PosEncodeCPUFP32, void, void>("inference/runtime/cpu/op/posencode_cpu",
                                                               "PosEncodeCPUCreator", inputs, outputs, weights, layer,
                                                               runtime);
}

EmbeddingCPU::EmbeddingCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, Runtime* runtime)
    : ClassicOperator("EmbeddingCPU", inputs, outputs, weights, runtime) {
  if (valid_) table_ = tableOf(weights, op_name_);
  valid_ = table_ != nullptr;
}

int EmbeddingCPU::resize() {
  return setOutputShape(top_, {bottom_->dim(1), table_->dim(1), bottom_->dim(2), bottom_->dim(3)});
}

PosEncodeCPU::PosEncodeCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, Runtime* runtime)
    : ClassicOperator("PosEncodeCPU", inputs, outputs, weights, runtime) {
  if (valid_) table_ = tableOf(weights, op_name_);
  valid_ = table_ != nullptr;
}

int PosEncodeCPU::resize() {
  return setOutputShape(top_, {bottom_->dim(1), 2 * table_->dim(1), bottom_->dim(2), bottom_->dim(3)});
}

}  // namespace nolkllm
