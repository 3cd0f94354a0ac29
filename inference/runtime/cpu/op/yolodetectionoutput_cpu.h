// YoloDetectionOutput (op type 112): the raw outputs of a YOLO head, one input per scale (at most
// three, NC4HW4, three anchors of (4 box logits, objectness, class logits) per cell), decoded into boxes
// in input-image pixels, suppressed across classes and written as at most 100 detections: outputs
// boxes [., 4, 100, .], classes and scores [., ., 100, .] and a count.
#pragma once

#include <vector>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class YoloDetectionOutputCPU : public ClassicOperator {
 public:
  // Parameters 0 to 2: the (w, h) pixel sizes of the three anchors of each scale; 3: the stride of each
  // scale in pixels; 4 and 5: the confidence and suppression thresholds (0 when absent). Every scale
  // that has an input needs six anchor values and a stride; without them the operator is refused.
  YoloDetectionOutputCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                         std::vector<Tensor*>& weights, const lite::YoloDetectionOutputParam& param,
                         Runtime* runtime);
  // The outputs keep the shapes the model gives them.
  int resize() override;

 protected:
  static constexpr int kScales = 3;
  int scaleCount() const { return static_cast<int>(bottoms_.size() < kScales ? bottoms_.size() : kScales); }

  std::vector<std::vector<int>> anchors_;
  std::vector<int> scale_;
  float conf_threshold_ = 0.0f;
  float iou_threshold_ = 0.0f;
  int max_detections_ = 100;
};

class YoloDetectionOutputCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
