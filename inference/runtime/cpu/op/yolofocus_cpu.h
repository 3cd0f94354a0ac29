// YoloFocus (op type 116): the fixed 2 x 2 space-to-depth of YOLO-style detectors. Output channel
// g * C + c of pixel (y, x) is channel c of input pixel (2y + dy, 2x + dx), the four groups g taking
// (dy, dx) = (0, 0), (1, 0), (0, 1), (1, 1). The 8-bit leaves copy bytes: the output carries the input's
// quantisation.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class YoloFocusCPU : public ClassicOperator {
 public:
  YoloFocusCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               Runtime* runtime);

  // [N, 4C, H / 2, W / 2]; an odd H or W is logged and its last row or column dropped. -1 (logged) only
  // for an output that would not fit.
  int resize() override;

 protected:
  // The forward of every leaf, T the element type (channel block 4 for floats, 8 for bytes).
  template <typename T>
  int yoloFocusDataFormat();
  // The output shape for input shape `in`; empty when it has none.
  static std::vector<int> outputShape(const std::vector<int>& in);
};

template <typename T>
class YoloFocusCPULeaf final : public YoloFocusCPU {
 public:
  using YoloFocusCPU::YoloFocusCPU;
  int forward() override { return yoloFocusDataFormat<T>(); }
};

using YoloFocusCPUFP32 = YoloFocusCPULeaf<float>;
using YoloFocusCPUINT8 = YoloFocusCPULeaf<int8_t>;
using YoloFocusCPUUINT8 = YoloFocusCPULeaf<uint8_t>;

class YoloFocusCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
