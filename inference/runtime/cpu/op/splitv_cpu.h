// SplitV (op type 82): consecutive channel slices of one input, one slice per output, in the
// channel-blocked layout of the leaf's data type (NC4HW4 floats, NC8HW8 bytes). The 8-bit leaves copy
// bytes: the outputs carry the input's quantisation.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class SplitVCPU : public ClassicOperator {
 public:
  // Parameter 0: the split sizes, one per output (one of them may be -1: the rest of the dimension);
  // without them, the channel counts the model declares for the first two outputs. Parameter 1: the
  // split dimension. Invalid (logged) with fewer than two outputs, a size count other than the output
  // count, a size below -1 or more than one -1.
  SplitVCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            const lite::SplitVParam& param, Runtime* runtime);

  // Every output gets the input's shape with the split dimension replaced by its size (a split
  // dimension outside 0..3 gives every output the input's shape). -1 (logged) when the sizes do not add
  // up to that dimension.
  int resize() override;

 protected:
  // The forward of every leaf: T the element type, its channel block 4 for floats and 8 for bytes.
  template <typename T>
  int _splitDataFormat();

  std::vector<int> split_size_;
  std::vector<int> sizes_;  // split_size_ with the -1 entry resolved by the last resize
  int split_dim_ = 0;
};

template <typename T>
class SplitVCPULeaf final : public SplitVCPU {
 public:
  using SplitVCPU::SplitVCPU;
  int forward() override { return _splitDataFormat<T>(); }
};

using SplitVCPUFP32 = SplitVCPULeaf<float>;
using SplitVCPUINT8 = SplitVCPULeaf<int8_t>;
using SplitVCPUUINT8 = SplitVCPULeaf<uint8_t>;

class SplitVCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
