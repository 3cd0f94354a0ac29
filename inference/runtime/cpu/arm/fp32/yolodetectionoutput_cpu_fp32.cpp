/*
 * Decodes YOLO-style grid outputs into pixel boxes, then keeps a confidence-ordered, suppressed
 * subset. Each input scale is converted from NC4HW4 to NHWC so that an anchor's values lie
 * together. Every cell and anchor above the threshold is appended to one list shared across
 * scales. The list is then stable-sorted by score before greedySuppress picks the survivors that
 * are written to the outputs.
 */
#include "inference/runtime/cpu/arm/fp32/yolodetectionoutput_cpu_fp32.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "inference/runtime/cpu/arm/fp32/detection_common_fp32.h"

namespace nolkllm {

namespace {
constexpr int kAnchorsPerScale = 3;

float sigmoid(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

// Half of an anchor's side scaled by (2 sigmoid(t))^2: the square and the product in double.
float halfSide(float logit, int anchor) {
  // Example: a logit of 0 gives twice = 1, so an anchor of 10 yields a half side of 5.
  const double twice = 2.0f * sigmoid(logit);
  return static_cast<float>(twice * twice * static_cast<double>(static_cast<float>(anchor))) * 0.5f;
}

float clampTo(float v, float limit) { return std::max(std::min(v, limit), 0.0f); }
}  // namespace

int YoloDetectionOutputCPUFP32::forward() {
  NOLK_LOGD("YoloDetectionOutputCPUFP32 Forward !");
  const FeatureMap* const outputs[3] = {tops_[0], tops_[1], tops_[2]};
  // Output shapes are checked before the layout, so a bad shape reports -2 whatever the layout.
  if (!detectionOutputShapesValid(outputs)) {
    NOLK_LOGE_F("forward", "YoloDetectionOutputCPUFP32: batch muti class nms: dims setting error");
    return -2;
  }
  if (data_format_ != 1) {
    NOLK_LOGE_F("forward", "YoloDetectionOutputCPUFP32: only support NC4HW4.");
    return -1;
  }
  float* out[3];
  for (int k = 0; k < 3; ++k) {
    out[k] = static_cast<float*>(blockData(outputs[k], detectionOutputExtent(outputs[k]), sizeof(float), "forward"));
  }
  auto* count_out = static_cast<float*>(blockData(tops_[3], 1, sizeof(float), "forward"));
  if (!out[0] || !out[1] || !out[2] || count_out == nullptr) return -2;
  NOLK_LOGD("yolodetectoutputForward: detect %zu inputs", bottoms_.size());

  std::vector<Detection> found;
  std::vector<float> nhwc;
  for (int s = 0; s < scaleCount(); ++s) {
    const FeatureMap* in = bottoms_[s];
    const int64_t channels = in->dim(1), height = in->dim(2), width = in->dim(3);
    const int64_t values = channels / kAnchorsPerScale;  // per anchor: 4 box logits, objectness, classes
    // This is only logged: decoding goes on with values = channels / 3, rounded down.
    if (channels % kAnchorsPerScale != 0) {
      NOLK_LOGE_F("yoloDecode", "yolodetectoutputForward: anchor number is not correct.");
    }
    // The NC4HW4 buffer rounds channels up to 4: 255 channels need 256 * H * W floats.
    const auto* data =
        static_cast<const float*>(blockData(in, (channels + 3) / 4 * 4 * height * width, sizeof(float), "forward"));
    // Fewer than 6 values per anchor leaves no class logit after the 4 box logits and the
    // objectness.
    if (data == nullptr || values < 6 || height < 0 || width < 0) {
      NOLK_LOGE_F("yoloDecode", "YoloDetectionOutputCPUFP32: input %d [%lld, %lld, %lld] has no boxes to decode.", s,
                  static_cast<long long>(channels), static_cast<long long>(height), static_cast<long long>(width));
      return -1;
    }
    // One buffer serves every scale and is resized to each one.
    nhwc.resize(static_cast<size_t>(channels * height * width));
    nc4hw4ToNhwcFp32(data, nhwc.data(), channels, height * width, num_of_threads_);
    const float stride = static_cast<float>(scale_[s]);
    // Limits are in pixels, grid size times stride: 20 cells at stride 32 give 640.
    const float x_limit = static_cast<float>(width) * stride, y_limit = static_cast<float>(height) * stride;
    const size_t before = found.size();
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        for (int j = 0; j < kAnchorsPerScale; ++j) {
          const float* l = nhwc.data() + (y * width + x) * channels + j * values;
          int64_t best = 0;
          // Strict > keeps the lowest index among equal logits; since sigmoid is increasing, the
          // largest logit also gives the largest class score.
          for (int64_t c = 1; c < values - 5; ++c) {
            if (l[5 + c] > l[5 + best]) best = c;
          }
          const float conf = sigmoid(l[5 + best]) * sigmoid(l[4]);
          // Written negated so that a NaN confidence is dropped too.
          if (!(conf > conf_threshold_)) continue;
          // The offset 2 sigmoid(t) - 0.5 spans (-0.5, 1.5) cells: t = 0 at column 3 with stride 8
          // puts cx at 28.
          const float cx = ((2.0f * sigmoid(l[0]) - 0.5f) + static_cast<float>(x)) * stride;
          const float cy = ((2.0f * sigmoid(l[1]) - 0.5f) + static_cast<float>(y)) * stride;
          const float hw = halfSide(l[2], anchors_[s][2 * j]);
          const float hh = halfSide(l[3], anchors_[s][2 * j + 1]);
          const DetectionBox box{clampTo(cy - hh, y_limit), clampTo(cx - hw, x_limit), clampTo(cy + hh, y_limit),
                                 clampTo(cx + hw, x_limit)};
          found.push_back({box, static_cast<float>(best), conf});
        }
      }
    }
    NOLK_LOGD("yoloDecode: detect %zu boxes.", found.size() - before);
    // found.size() here counts boxes from every scale so far, not from this scale alone.
    NOLK_LOGD("yolodetectoutputForward: from output %d, select %zu boxes though the confidence threshold", s,
              found.size());
  }

  std::vector<Detection> detections;
  if (found.empty()) {
    NOLK_LOGD("yolodetectoutputForward: no object detected.");
  } else {
    // Equal confidences keep decode order, so the result does not depend on the sort.
    std::stable_sort(found.begin(), found.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<DetectionBox> boxes(found.size());
    std::transform(found.begin(), found.end(), boxes.begin(), [](const Detection& d) { return d.box; });
    const int limit = std::min(static_cast<int>(found.size()), max_detections_);
    // boxes and found share the sorted order, so each returned index picks its Detection from
    // found.
    for (const int l : greedySuppress(boxes, limit, iou_threshold_)) detections.push_back(found[l]);
  }
  if (detections.size() < static_cast<size_t>(max_detections_)) {
    NOLK_LOGD("yolodetectoutputForward: need to pad %zu zeros.", max_detections_ - detections.size());
  }
  writeDetectionOutputs(detections, outputs, out, num_of_threads_);
  *count_out = static_cast<float>(detections.size());
  return 0;
}

}  // namespace nolkllm
