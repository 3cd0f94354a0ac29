// Reshape (op type 20): new dims for the same elements. On a blocked layout the elements move, read and
// written back in the order the layout parameter names ("NCHW" or "NHWC").
#pragma once

#include <string>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ReshapeCPU : public ClassicOperator {
 public:
  // Parameter 0: new_shape; parameter 1: the element order, "NCHW" or "NHWC" (empty when absent).
  ReshapeCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
             const lite::ReshapeParam& param, Runtime* runtime);

  // NCHW: [N', s1, s2, s3] with the batch inferred. NC4HW4 and NC8HW8: [1, N, s2, s3] when H = W = 1,
  // [C, H * W, 1, 1] when neither is 1, else the input dims. -1 (logged) for a new_shape without four
  // entries, a non-positive size, an element count that differs from the input's, or another format.
  int resize() override;

 protected:
  // Moves bottom_ into top_ keeping the element sequence of `format_`; element type T, the op's layout.
  // -1 for another order.
  template <typename T>
  int reshapeDataFormat();

  std::vector<int> new_shape;
  std::string format_;
};

class ReshapeCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
