// Transpose (op type 29): permutes the four axes [N, C, H, W] of a tensor; output axis k is input
// axis perm[k].
#pragma once

#include <array>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class TransposeCPU : public ClassicOperator {
 public:
  // Parameter 0: perm, four axis indices over NCHW (bytes widened); fewer than four is refused.
  TransposeCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               const lite::TransposeParam& param, Runtime* runtime);

  // Output = the input dims permuted. [0, 1, 2, 0] is read as [0, 2, 1, 3] (the C/H exchange some
  // models encode that way); any other perm that is not a permutation of 0..3 is refused with -1.
  int resize() override;

 protected:
  // Moves the data of bottom_ into top_ by perm_ (set by resize), element type T, in the op's layout.
  template <typename T>
  int transposeDataFormat();

  std::vector<int> perm;
  std::array<int, 4> perm_ = {0, 1, 2, 3};  // the permutation resize accepted
};

class TransposeCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
