// BatchMultiClassNonMaxSuppression (op type 111): boxes (input 0, NC4HW4 with 4 channels, box i at 4i)
// and class scores (input 1, [1, K, H, W], class 0 the background) into at most 100 detections:
// outputs boxes [., 4, 100, .], classes [., ., 100, .], scores [., ., 100, .] and a count. No parameter
// table.
#pragma once

#include <vector>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class BatchMultiClassNonMaxSuppressionCPU : public ClassicOperator {
 public:
  // Needs two inputs and four outputs.
  BatchMultiClassNonMaxSuppressionCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, Runtime* runtime);
  // The outputs keep the shapes the model gives them.
  int resize() override;

 protected:
  std::vector<float> class_score_nhwc_;  // the class scores in NHWC order, box i's K scores at i * K
};

// The debug lines both suppression ops give at creation: the bytes of their three result outputs.
void logResultBufferSizes(const std::vector<FeatureMap*>& outputs);

class BatchMultiClassNonMaxSuppressionCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
