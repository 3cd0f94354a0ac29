// StridedSlice (op type 35): every stride-th element of a range on each of the four axes.
#pragma once

#include <array>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class StridedSliceCPU : public ClassicOperator {
 public:
  // Parameters 0, 1, 2: start_idx, end_idx, stride, four entries each in the axis order N, H, W, C;
  // fewer is refused.
  StridedSliceCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                  std::vector<Tensor*>& weights, const lite::StridedSliceParam& param, Runtime* runtime);

  // Per axis of extent E, start b, end e, stride s: both b and e at most 0 keep the whole axis;
  // otherwise the indices b, b + s, ... below e, an end of 0 meaning E and an end past E read as E.
  // Indices are absolute (a negative one is not counted from the end). -1 (logged) for a stride below
  // 1, a start outside the axis, or an empty extent.
  int resize() override;

 protected:
  // Gathers the slice resize planned from bottom_ into top_; element type T, the op's layout.
  template <typename T>
  int stridedsliceDataFormat();

  std::vector<int> start_idx, end_idx, stride;
  // The slice resize accepted, per NCHW axis: first index, step, count.
  std::array<int, 4> first_ = {}, step_ = {1, 1, 1, 1}, count_ = {};
};

class StridedSliceCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
