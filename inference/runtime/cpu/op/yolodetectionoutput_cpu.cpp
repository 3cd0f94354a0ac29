/*
 * Builds the YOLO detection-output operator. The creator hands the layer's parameters to the FP32
 * leaf, whose base constructor copies the per-scale anchors, strides and two thresholds and logs
 * them. It then marks the operator invalid unless outputs 1 to 3 exist and each scale in use has
 * an input, six anchor values and a positive stride. resize changes nothing, so the output shapes
 * stay as the model gives them.
 */
#include "inference/runtime/cpu/op/yolodetectionoutput_cpu.h"

#include "inference/runtime/cpu/arm/fp32/yolodetectionoutput_cpu_fp32.h"
#include "inference/runtime/cpu/op/batchmulticlassnonmaxsuppression_cpu.h"

namespace nolkllm {

Operator* YoloDetectionOutputCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                                std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                                Runtime* runtime) {
  return createClassicLeaf<lite::YoloDetectionOutputParam, YoloDetectionOutputCPUFP32, void, void>(
      "inference/runtime/cpu/op/yolodetectionoutput_cpu", "YoloDetectionOutputCPUCreator", inputs, outputs, weights,
      layer, runtime);
}

namespace {
// A missing parameter vector becomes an empty list, which the soundness check below then refuses
// for any scale in use.
std::vector<int> widen(const flatbuffers::Vector<int32_t>* values) {
  return values == nullptr ? std::vector<int>() : std::vector<int>(values->begin(), values->end());
}
}  // namespace

YoloDetectionOutputCPU::YoloDetectionOutputCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                               std::vector<Tensor*>& weights,
                                               const lite::YoloDetectionOutputParam& param, Runtime* runtime)
    : ClassicOperator("YoloDetectionOutputCPU", inputs, outputs, weights, runtime) {
  // An operator the base already refused reads no parameters and logs nothing.
  if (!valid_) return;
  // anchors_ always holds three lists, so anchors_[s] can be indexed for every s below kScales
  // even when a parameter is absent.
  anchors_ = {widen(param.anchor_0()), widen(param.anchor_1()), widen(param.anchor_2())};
  if (param.scale() != nullptr) scale_.assign(param.scale()->begin(), param.scale()->end());
  conf_threshold_ = param.threshold_0();
  iou_threshold_ = param.threshold_1();
  // Only the values that exist are printed.
  for (int s = 0; s < kScales; ++s) {
    const std::vector<int>& a = anchors_[s];
    if (a.size() >= 6) {
      NOLK_LOGD("YoloDetectionOutputCPU anchor_%d: %d %d %d %d %d %d.", s, a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
      NOLK_LOGD("YoloDetectionOutputCPU anchor_%d: %zu values.", s, a.size());
    }
  }
  if (scale_.size() >= 3) {
    NOLK_LOGD("YoloDetectionOutputCPU scale: %u %u %u.", scale_[0], scale_[1], scale_[2]);
  } else {
    NOLK_LOGD("YoloDetectionOutputCPU scale: %zu values.", scale_.size());
  }
  NOLK_LOGD("YoloDetectionOutputCPU threshold: %f %f", conf_threshold_, iou_threshold_);

  // Output 0 is not checked here; outputs 1 to 3 must exist and be non-null.
  bool sound = outputs.size() >= 4 && outputs[1] != nullptr && outputs[2] != nullptr && outputs[3] != nullptr;
  // Only the first scaleCount() scales are checked, at most three and no more than there are
  // inputs, and the loop stops at the first failing scale; for example, two inputs need anchors
  // and strides only for scales 0 and 1.
  for (int s = 0; sound && s < scaleCount(); ++s) {
    sound = inputs[s] != nullptr && anchors_[s].size() >= 6 && scale_.size() > static_cast<size_t>(s) && scale_[s] > 0;
  }
  if (!sound) {
    NOLK_LOGE_F("YoloDetectionOutputCPU",
                "YoloDetectionOutputCPU: invalid parameters (%d inputs, %d outputs, anchors and strides for each "
                "scale needed).",
                static_cast<int>(inputs.size()), static_cast<int>(outputs.size()));
    valid_ = false;
    return;
  }
  logResultBufferSizes(outputs);
}

int YoloDetectionOutputCPU::resize() {
  NOLK_LOGD("YoloDetectionOutput resize.");
  return 0;
}

}  // namespace nolkllm
