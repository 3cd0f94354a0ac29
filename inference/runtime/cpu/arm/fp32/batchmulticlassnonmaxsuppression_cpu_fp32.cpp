/*
 * Runs non-max suppression over a capped number of candidate boxes. Class scores are converted
 * from NC4HW4 into one row per candidate, and each candidate keeps its best non-background class.
 * Candidates at or above a small score floor are partially sorted, clipped to [0, 1], and greedily
 * suppressed by IoU. The survivors are written by writeDetectionOutputs into three outputs, and
 * the fourth output receives a fixed count.
 */
#include "inference/runtime/cpu/arm/fp32/batchmulticlassnonmaxsuppression_cpu_fp32.h"

#include <algorithm>
#include <numeric>

#include "inference/runtime/cpu/arm/fp32/detection_common_fp32.h"

namespace nolkllm {

namespace {
constexpr int64_t kCandidates = 1917;
constexpr int kMaxDetections = 100;
constexpr float kScoreFloor = 1e-8f;
constexpr float kIouThreshold = 0.6f;
}  // namespace

int BatchMultiClassNonMaxSuppressionCPUFP32::forward() {
  NOLK_LOGD("BatchMultiClassNonMaxSuppressionCPUFP32 Forward !");
  const FeatureMap* const outputs[3] = {tops_[0], tops_[1], tops_[2]};
  if (!detectionOutputShapesValid(outputs)) {
    NOLK_LOGE_F("forward", "BatchMultiClassNonMaxSuppressionCPUFP32: batch muti class nms: dims setting error");
    return -2;
  }
  const FeatureMap* scores_map = bottoms_[1];
  const int64_t classes = scores_map->dim(1);  // K
  if (data_format_ != 1) {
    NOLK_LOGE_F("forward", "BatchMultiClassNonMaxSuppressionCPUFP32: only support NC4HW4.");
    return -1;
  }
  const int64_t score_positions = static_cast<int64_t>(scores_map->dim(2)) * scores_map->dim(3);
  const int64_t box_positions = static_cast<int64_t>(bottom_->dim(2)) * bottom_->dim(3);
  if (classes < 1 || score_positions < 1 || box_positions < 1) {
    NOLK_LOGE_F("forward", "BatchMultiClassNonMaxSuppressionCPUFP32: %lld classes over %lld scores and %lld boxes.",
                static_cast<long long>(classes), static_cast<long long>(score_positions),
                static_cast<long long>(box_positions));
    return -1;
  }
  // candidates is the fixed count capped by both the score and the box positions. For example,
  // 1000 score positions give 1000 candidates and a warning.
  const int64_t candidates = std::min({kCandidates, score_positions, box_positions});
  if (candidates != kCandidates) {
    NOLK_LOGW_F("forward", "BatchMultiClassNonMaxSuppressionCPUFP32: %lld candidates instead of %lld.",
                static_cast<long long>(candidates), static_cast<long long>(kCandidates));
  }
  // Boxes are read as four floats per candidate, and the check below expects the first pair to be
  // smaller than the second.
  const auto* boxes = static_cast<const float*>(blockData(bottom_, 4 * candidates, sizeof(float), "forward"));
  const auto* scores = static_cast<const float*>(
      blockData(scores_map, (classes + 3) / 4 * 4 * score_positions, sizeof(float), "forward"));
  auto* count_out = static_cast<float*>(blockData(tops_[3], 1, sizeof(float), "forward"));
  float* out[3];
  for (int k = 0; k < 3; ++k) {
    out[k] = static_cast<float*>(blockData(outputs[k], detectionOutputExtent(outputs[k]), sizeof(float), "forward"));
  }
  if (boxes == nullptr || scores == nullptr || count_out == nullptr || !out[0] || !out[1] || !out[2]) {
    NOLK_LOGE_F("fasterMultiClassNMSNeon",
                "BatchMultiClassNonMaxSuppressionCPUFP32: nms output tensor do not allocate cpu memory");
    return -2;
  }

  // class_score_nhwc_ is a member, so its storage is reused across calls. After conversion, row i
  // holds every class score of candidate i.
  class_score_nhwc_.resize(static_cast<size_t>(classes * score_positions));
  nc4hw4ToNhwcFp32(scores, class_score_nhwc_.data(), classes, score_positions, num_of_threads_);
  NOLK_LOGD("class_score(%s) data size is %d, the class num is %d", scores_map->name_.c_str(), scores_map->count_,
            static_cast<int>(classes - 1));

  // Best non-background class per candidate; the lowest class wins ties.
  std::vector<int> best_class(candidates, 0);
  std::vector<float> best_score(candidates, 0.0f);
  for (int64_t i = 0; i < candidates; ++i) {
    const float* row = class_score_nhwc_.data() + i * classes;
    int best = -1;
    // Class 0 is skipped as background. The strict > keeps the lowest class on ties, so equal
    // scores of 0.3 for classes 1 and 2 pick class 1.
    for (int64_t c = 1; c < classes; ++c) {
      if (best < 0 || row[c] > row[best]) best = static_cast<int>(c);
    }
    best_class[i] = best < 0 ? 0 : best;
    best_score[i] = best < 0 ? 0.0f : row[best];  // background only: nothing passes the floor
  }
  for (int64_t i = 0; i < candidates; ++i) {
    const float* b = boxes + 4 * i;
    // This only logs the first box whose corners are out of order, then stops checking. That box
    // still takes part in everything below.
    if (b[0] >= b[2] || b[1] >= b[3]) {
      NOLK_LOGE_F("singleClassNonMaxSuppression", "invalidate boxes");
      break;
    }
    if (i == candidates - 1) NOLK_LOGD("Validate boxes");
  }

  std::vector<int> kept;
  for (int64_t i = 0; i < candidates; ++i) {
    // With a single class only background exists, so no candidate is kept.
    if (classes > 1 && best_score[i] >= kScoreFloor) kept.push_back(static_cast<int>(i));
  }
  NOLK_LOGD("FilterWithScoreThreshold");
  const int n = static_cast<int>(kept.size());
  const int top = std::min(n, kMaxDetections);
  // Only the best 2 * top candidates are sorted and examined. For example, 500 kept gives top 100
  // and 200 sorted, and the rest stay unordered.
  const int examined = std::min(2 * top, n);
  // Equal scores keep candidate order, so the result does not depend on the sort.
  std::partial_sort(kept.begin(), kept.begin() + examined, kept.end(), [&](int a, int b) {
    return best_score[a] > best_score[b] || (best_score[a] == best_score[b] && a < b);
  });
  NOLK_LOGD("SortAndSelectTopk");
  std::vector<DetectionBox> clipped(examined);
  for (int l = 0; l < examined; ++l) {
    const float* b = boxes + 4 * kept[l];
    // Each corner is clamped into [0, 1] before IoU is measured.
    clipped[l] = {std::max(b[0], 0.0f), std::max(b[1], 0.0f), std::min(b[2], 1.0f), std::min(b[3], 1.0f)};
  }
  NOLK_LOGD("ClipBoxes");
  // greedySuppress returns indices into clipped, which are mapped back through kept to candidate
  // numbers.
  const std::vector<int> selected = greedySuppress(clipped, top, kIouThreshold);
  NOLK_LOGD("SingleClassNonMaxSuppression end");
  int first[4] = {-1, -1, -1, -1};
  // Used only by the debug log below. Slots with no selection stay -1.
  for (size_t j = 0; j < selected.size() && j < 4; ++j) first[j] = kept[selected[j]];
  NOLK_LOGD("BatchMultiClassNonMaxSuppressionCPUFP32: selected: %d, %d, %d, %d", first[0], first[1], first[2], first[3]);

  std::vector<Detection> detections;
  for (const int l : selected) {
    const int i = kept[l];
    detections.push_back({clipped[l], static_cast<float>(best_class[i]), best_score[i]});
  }
  writeDetectionOutputs(detections, outputs, out, num_of_threads_);
  *count_out = static_cast<float>(kMaxDetections);  // consumers read the zero-score slots as empty
  return 0;
}

}  // namespace nolkllm
