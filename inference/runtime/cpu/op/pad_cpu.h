// Pad (op type 25): pads the height and width of a tensor with zeros or with a mirror image of its
// border rows and columns.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class PadCPU : public ClassicOperator {
 public:
  // Parameter 0: paddings, at least six entries, 2..5 the top, right, bottom and left pads (fewer is
  // refused); parameters 1 and 2: pad mode and mirror mode.
  PadCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
         const lite::PadParam& param, Runtime* runtime);

  // [N, C, H + top + bottom, W + left + right]. -1 (logged) for a reflection at least as wide as the
  // axis it mirrors (there is no such row or column to mirror) or an empty output.
  int resize() override;

 protected:
  bool reflects() const { return pad_mode_ == 1 && mirror_mode_ == 1; }

  int pad_mode_ = 0;     // 1 mirrored padding, anything else zero padding
  int mirror_mode_ = 0;  // with pad mode 1: 1 reflection, anything else an all-zero NC4HW4 output
  std::vector<int> paddings;
};

class PadCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
