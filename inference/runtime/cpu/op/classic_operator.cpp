/*
 * Holds the state and helpers that every classic CPU operator shares. The constructor records the
 * inputs, outputs, weights, thread count and channel block, and the operator becomes valid only
 * with a first input and output. nchw and setOutputShape serve resize. blockData, weightData and
 * biasData check that a buffer is large enough before a kernel reads it. requestScratch and
 * scratchHolds plan and check scratch memory in the intermediate buffer.
 */
#include "inference/runtime/cpu/op/classic_operator.h"

#include <climits>
#include <cstdlib>

#include "base/utils/layout.h"
#include "inference/core/intermediate_buffer.h"
#include "inference/core/mem_block.h"

namespace nolkllm {

ClassicOperator::ClassicOperator(const char* op_name, std::vector<FeatureMap*>& inputs,
                                 std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights, Runtime* runtime)
    : Operator(runtime), op_name_(op_name), bottoms_(inputs), tops_(outputs), weights_(weights) {
  num_of_threads_ = operatorThreadCount(runtime);
  channel_block_ = operatorChannelBlock(data_type_);
  // Without a first input and output, the constructor returns before setting valid_, leaving
  // bottom_ and top_ unset.
  if (inputs.empty() || outputs.empty() || inputs[0] == nullptr || outputs[0] == nullptr) {
    NOLK_LOGE_F(op_name, "%s needs an input and an output, got %d and %d.", op_name, static_cast<int>(inputs.size()),
                static_cast<int>(outputs.size()));
    return;
  }
  bottom_ = inputs[0];
  top_ = outputs[0];
  valid_ = true;
}

std::vector<int> ClassicOperator::nchw(const FeatureMap* map) {
  // Loops are sized from these: a negative size counts as its absolute value, never as a negative bound.
  auto size = [map](int i) {
    const int d = map->dim(i);
    // Example: -3 becomes 3; INT_MIN has no positive int, so it becomes INT_MAX.
    return d >= 0 ? d : d == INT_MIN ? INT_MAX : -d;
  };
  return {size(0), size(1), size(2), size(3)};
}

int ClassicOperator::setOutputShape(FeatureMap* output, const std::vector<int>& shape) {
  if (const int result = writeOutputShape(output, shape, output->data_format_); result != 0) return result;
  // Only NC4HW4 outputs get a recomputed count; other layouts keep the count that writeOutputShape
  // set.
  if (data_format_ != 1 || shape.size() < 2) return 0;
  int64_t count = std::llabs(static_cast<int64_t>(shape[0]));
  // Channels round up to whole blocks of 4: [2, 6, 3, 5] counts 2 * 8 * 3 * 5 = 240 elements. A
  // negative dim after the first makes the product negative and is refused below.
  count *= (static_cast<int64_t>(shape[1]) + 3) / 4 * 4;
  for (size_t i = 2; i < shape.size(); ++i) count *= shape[i];
  if (count < 0 || count > INT_MAX) {
    NOLK_LOGE_F("resize", "%s: output [%s] would have more than %d elements.", op_name_, output->name_.c_str(),
                INT_MAX);
    return -2;
  }
  output->count_ = static_cast<int>(count);
  return 0;
}

void* ClassicOperator::blockData(const FeatureMap* map, int64_t count, int elem_size, const char* func) const {
  const MemBlock* block = map->memBlock();
  const int64_t have = block == nullptr || block->data_ == nullptr
                           ? -1
                           : static_cast<int64_t>(block->size_) * block->elem_size_;
  if (count < 0 || have < count * elem_size) {
    NOLK_LOGE_F(func, "%s: feature map [%s] holds %lld bytes, %lld needed.", op_name_, map->name_.c_str(),
                static_cast<long long>(have), static_cast<long long>(count * elem_size));
    return nullptr;
  }
  return block->data_;
}

const float* ClassicOperator::weightData(const Tensor* weight, int64_t count, const char* func) const {
  // fp16 weights (quant type 4) reach the operators as their single-precision copies.
  const bool floats = weight->data_type_ == 1 || (runtime_ != nullptr && runtime_->quant_type_ == 4);
  // Example: a float weight of 640 elements passes a read of 640 but not of 641; a weight of
  // another data type is refused unless the runtime's quant type is 4.
  if (weight->memory_ == nullptr || !floats || weight->count_ < count) {
    NOLK_LOGE_F(func, "%s: weight [%s] of type %d holds %d elements, %lld fp32 values read.", op_name_,
                weight->name_.c_str(), weight->data_type_, weight->memory_ == nullptr ? 0 : weight->count_,
                static_cast<long long>(count));
    return nullptr;
  }
  return static_cast<const float*>(weight->memory_);
}

const float* ClassicOperator::biasData(const Tensor* bias, int channels, const char* func) const {
  // Example: 6 channels need 8 stored floats, and the dims must declare at least 6.
  const float* data = weightData(bias, 4 * static_cast<int64_t>(channelBlocks(channels, 4)), func);
  if (data == nullptr) return nullptr;
  const int64_t declared = elementCount(bias->dims_);
  if (declared >= channels) return data;
  NOLK_LOGE_F(func, "%s: weight tensor [%s] declares %lld values for %d channels.", op_name_, bias->name_.c_str(),
              static_cast<long long>(declared), channels);
  return nullptr;
}

int ClassicOperator::requestScratch(void** slot, size_t bytes) {
  if (intermediate_buffer_ == nullptr) {
    NOLK_LOGE_F("resize", "intermediate_buffer_ is nullptr, cannot alloc temp memory!");
    return -4;
  }
  intermediate_buffer_->reuseAllBuffer();
  // A leaf plans at creation and again once the resize pass has set its shapes (implicit pads, say):
  // a slot planned before in the same planning grows to the larger need instead of keeping the first.
  const size_t planned = intermediate_buffer_->plannedBytes(slot);
  if (intermediate_buffer_->requesting() && planned != 0) {
    if (planned < bytes) intermediate_buffer_->reallocMemory(slot, bytes);
    return 0;
  }
  // A slot not yet planned, or any slot outside a planning pass, is requested anew, with
  // storeScratchPointer as its callback.
  intermediate_buffer_->requestMemory(slot, bytes, storeScratchPointer);
  return 0;
}

bool ClassicOperator::scratchHolds(void* const* slot, size_t bytes) const {
  // Returns false for an unset slot, a missing buffer or a plan smaller than bytes, so a leaf can
  // test its scratch before writing into it.
  return *slot != nullptr && intermediate_buffer_ != nullptr &&
         intermediate_buffer_->plannedBytes(const_cast<void**>(slot)) >= bytes;
}

}  // namespace nolkllm
