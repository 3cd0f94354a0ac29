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
  valid_ = table_ != nullptr && blockedTableFits();
}

// The net sizes a [V, E, 1, 1] weight as V rows of E rounded up to 4 values, while the NC4HW4 leaf reads
// the vocabulary as channels: ceil(V / 4) blocks of 4 * E values, each interleaving its 4 rows value by
// value. When the net's count is the smaller (V = 13, E = 8: 104 values against 128), even the rows
// that exist run past it: both counts are multiples of 4 and the last row's last value lies in the last
// 4 values of the blocked table, so nothing short of the whole table can be read. Such a table is refused.
bool EmbeddingCPU::blockedTableFits() const {
  if (data_format_ != 1 || table_->dims_.size() != 4) return true;
  const int64_t vocabulary = table_->dim(0);
  const int64_t width = table_->dim(1);
  const int64_t needed = (vocabulary + 3) / 4 * 4 * width;
  if (vocabulary < 0 || width < 0 || table_->count_ >= needed) return true;
  NOLK_LOGE_F("create",
              "%s: table [%s] of %lld rows of %lld holds %d values, its rows in channel blocks of 4 take %lld.",
              op_name_, table_->name_.c_str(), static_cast<long long>(vocabulary), static_cast<long long>(width),
              table_->count_, static_cast<long long>(needed));
  return false;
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
