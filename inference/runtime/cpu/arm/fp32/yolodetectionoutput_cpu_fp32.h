// The fp32 leaf of YoloDetectionOutput: per cell and anchor, score = sigmoid(best class logit) x
// sigmoid(objectness), boxes above the confidence threshold decoded in pixels (y0, x0, y1, x1) and
// clamped to the image, greedy suppression across classes, class ids from 0.
#pragma once

#include "inference/runtime/cpu/op/yolodetectionoutput_cpu.h"

namespace nolkllm {

class YoloDetectionOutputCPUFP32 : public YoloDetectionOutputCPU {
 public:
  using YoloDetectionOutputCPU::YoloDetectionOutputCPU;
  // -2 for outputs of the wrong shape; -1 for another layout than NC4HW4, an input without its data or
  // one with no class logits. Image 0 only; the count output is the number of detections.
  int forward() override;
};

}  // namespace nolkllm
