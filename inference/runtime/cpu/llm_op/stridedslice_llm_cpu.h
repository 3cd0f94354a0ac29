// Strided slice (LLM op 35) of the form the copy supports: whole extents on the first three axes and one
// contiguous range [start, end) of the last axis, copied from every row.
#pragma once

#include "inference/runtime/cpu/llm_op/llm_unary_operator.h"

namespace nolkllm {

class StridedSliceLLMCPU : public LLMUnaryOperator {
 public:
  StridedSliceLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);

  // Output extents per axis: (end + stride - start - 1) / stride where start or end is set, else the
  // input's dimension. -2 (logged) for a slice outside the supported form or the input.
  int resize() override;

 protected:
  // The leaves' forward for elements of `elem_size` bytes; `file` names the leaf in its message.
  int copyRows(size_t elem_size, const char* file);

  std::vector<int> start_idx_;
  std::vector<int> end_idx_;
  std::vector<int> stride_;
};

class StridedSliceLLMCPUFP32 : public StridedSliceLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using StridedSliceLLMCPU::StridedSliceLLMCPU;
  int forward() override;
};

class StridedSliceLLMCPUFP16 : public StridedSliceLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using StridedSliceLLMCPU::StridedSliceLLMCPU;
  int forward() override;
};

class StridedSliceLLMCPUCreator : public LLMCPUCreator<StridedSliceLLMCPUFP32, StridedSliceLLMCPUFP16> {
 public:
  StridedSliceLLMCPUCreator();
};

}  // namespace nolkllm
