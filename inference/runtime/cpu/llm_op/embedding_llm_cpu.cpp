#include "inference/runtime/cpu/llm_op/embedding_llm_cpu.h"

namespace nolkllm {

namespace {
constexpr int kTypeFp16 = 2, kTypeQ8 = 6, kTypeQ4 = 8;
constexpr int kBlockValues = 32;  // values per scale of the block types
}  // namespace

EmbeddingLLMCPUCreator::EmbeddingLLMCPUCreator() : LLMCPUCreator(__FILE__, "EmbeddingLLMCPUCreator") {}

EmbeddingLLMCPU::EmbeddingLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, AttrMap&, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  table_ = weights.empty() ? nullptr : weights[0];
  num_of_threads_ = operatorThreadCount(runtime);
  channel_block_ = operatorChannelBlock(data_type_);
  // Without its feature maps or its table the operator could only fault later.
  valid_ = input_ != nullptr && output_ != nullptr && table_ != nullptr && outputsApartFromInputs(inputs, outputs);
}

int EmbeddingLLMCPU::resize() {
  const int tokens = input_->dim(1);
  const int width = table_->dim(0);
  const int rows = table_->dim(1);
  // Dims are stored signed and counted by magnitude; rows are read at id times a negative width otherwise.
  if (width < 0 || rows < 0) {
    NOLK_LOGE("embedding table [%s] has %d rows of %d values.", table_->name_.c_str(), rows, width);
    return -2;
  }
  // A token id may name any of the rows, so every row must be there (and, for blocks, its scales).
  if (!holdsValues(table_, int64_t{width} * rows, "embedding table")) return -2;
  const int type = table_->data_type_;
  if ((type == kTypeQ4 || type == kTypeQ8) && width % kBlockValues != 0) {
    NOLK_LOGE("embedding rows of %d values do not split into blocks of %d.", width, kBlockValues);
    return -2;
  }
  if ((type == kTypeQ4 || type == kTypeQ8) && table_->second_region_ == nullptr) {
    NOLK_LOGE("embedding table [%s] has no scales.", table_->name_.c_str());
    return -2;
  }
  return writeOutputShape(output_, {1, tokens, width}, data_format_);
}

const int32_t* EmbeddingLLMCPU::checkedTokenIds(int tokens) const {
  // The ids are int32 whatever the net's element size; a block planned smaller cannot hold them.
  const MemBlock* block = input_->memBlock();
  if (static_cast<int64_t>(block->size_) * block->elem_size_ < 4 * static_cast<int64_t>(tokens)) {
    NOLK_LOGE_F("forward", "input block of %d bytes cannot hold %d token ids.", block->size_ * block->elem_size_,
                tokens);
    return nullptr;
  }
  const auto* ids = static_cast<const int32_t*>(block->data_);
  const int rows = table_->dim(1);
  for (int i = 0; i < tokens; ++i) {
    if (ids[i] < 0 || ids[i] >= rows) {
      NOLK_LOGE_F("forward", "token id %d out of range [0, %d)", ids[i], rows);
      return nullptr;
    }
  }
  return ids;
}

}  // namespace nolkllm
