/*
 * Sets up the fp32 BatchMultiClassNonMaxSuppression leaf. Creation passes no parameter table. The
 * constructor checks for two inputs and four outputs and sizes a zeroed scratch copy of the class
 * scores. Resize leaves every output shape as the model declared it, and the shared
 * logResultBufferSizes reports the byte sizes of the first three outputs at creation.
 */
#include "inference/runtime/cpu/op/batchmulticlassnonmaxsuppression_cpu.h"

#include <algorithm>

#include "inference/runtime/cpu/arm/fp32/batchmulticlassnonmaxsuppression_cpu_fp32.h"

namespace nolkllm {

Operator* BatchMultiClassNonMaxSuppressionCPUCreator::create(std::vector<FeatureMap*>& inputs,
                                                             std::vector<FeatureMap*>& outputs,
                                                             std::vector<Tensor*>& weights,
                                                             const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<void, BatchMultiClassNonMaxSuppressionCPUFP32, void, void>(
      "inference/runtime/cpu/op/batchmulticlassnonmaxsuppression_cpu", "BatchMultiClassNonMaxSuppressionCPUCreator",
      inputs, outputs, weights, layer, runtime);
}

BatchMultiClassNonMaxSuppressionCPU::BatchMultiClassNonMaxSuppressionCPU(std::vector<FeatureMap*>& inputs,
                                                                         std::vector<FeatureMap*>& outputs,
                                                                         std::vector<Tensor*>& weights,
                                                                         Runtime* runtime)
    : ClassicOperator("BatchMultiClassNonMaxSuppressionCPU", inputs, outputs, weights, runtime) {
  if (!valid_) return;
  // Outputs 1 to 3 are checked here because the base only checked output 0, and the logging below
  // reads outputs 0 to 2.
  if (inputs.size() < 2 || outputs.size() < 4 || inputs[1] == nullptr || outputs[1] == nullptr ||
      outputs[2] == nullptr || outputs[3] == nullptr) {
    NOLK_LOGE_F("BatchMultiClassNonMaxSuppressionCPU",
                "BatchMultiClassNonMaxSuppressionCPU: invalid parameters (%d inputs, %d outputs).",
                static_cast<int>(inputs.size()), static_cast<int>(outputs.size()));
    valid_ = false;
    return;
  }
  // The buffer holds one float per class-score element; a negative count gives an empty buffer
  // rather than a huge size_t.
  class_score_nhwc_.assign(static_cast<size_t>(std::max(inputs[1]->count_, 0)), 0.0f);
  logResultBufferSizes(outputs);
}

void logResultBufferSizes(const std::vector<FeatureMap*>& outputs) {
  // Bytes are count_ times sizeof(float), with a negative count read as 0; outputs[3], the count,
  // is not reported.
  auto bytes = [&](int k) { return static_cast<size_t>(std::max(outputs[k]->count_, 0)) * sizeof(float); };
  NOLK_LOGD("nms output tmp_detection_boxes data size : %zu", bytes(0));
  NOLK_LOGD("nms output tmp_detection_classes_ data size : %zu", bytes(1));
  NOLK_LOGD("nms output tmp_detection_scores size : %zu", bytes(2));
}

int BatchMultiClassNonMaxSuppressionCPU::resize() {
  NOLK_LOGD("BatchMultiClassNonMaxSuppression resize.");
  return 0;
}

}  // namespace nolkllm
