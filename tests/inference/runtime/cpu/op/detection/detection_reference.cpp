/*
 * Computes expected detection-layer results on the host in plain float. decodeBoxes turns
 * coordinate-major anchors and box-major regressions into corner boxes. multiClassNms and
 * yoloDetections each collect scored candidates, stable-sort them best first and hand them to the
 * shared greedy pass, which keeps boxes in that order while dropping later overlaps. Nothing is
 * kept between calls; each result is a fresh vector of Detection.
 */
#include "detection_reference.h"

#include <algorithm>
#include <cmath>

namespace nolkref {

std::vector<float> decodeBoxes(const std::vector<float>& anchors, const std::vector<float>& regressions, int count) {
  std::vector<float> out(4 * count);
  for (int i = 0; i < count; ++i) {
    const float a0 = anchors[i], a1 = anchors[count + i], a2 = anchors[2 * count + i], a3 = anchors[3 * count + i];
    const float* t = &regressions[4 * i];
    const float s0 = a2 - a0, s1 = a3 - a1;
    // The centre moves by t/10 of the side and the half side scales by exp(t/5): anchor y 0.2..0.6
    // with t0 = 1, t2 = 0 gives centre 0.44, half side 0.2, box 0.24..0.64; the bit-exact decode
    // comparison depends on this exact grouping.
    const float c0 = (a0 + s0 * 0.5f) + s0 * (t[0] / 10.0f);
    const float c1 = (a1 + s1 * 0.5f) + s1 * (t[1] / 10.0f);
    const float h0 = (s0 * expf(t[2] / 5.0f)) * 0.5f;
    const float h1 = (s1 * expf(t[3] / 5.0f)) * 0.5f;
    out[4 * i] = c0 - h0, out[4 * i + 1] = c1 - h1, out[4 * i + 2] = c0 + h0, out[4 * i + 3] = c1 + h1;
  }
  return out;
}

namespace {

float area(const float* b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// Detections ordered best first (stable); keeps at most `limit`, each suppressing later ones above `iou`.
std::vector<Detection> greedy(const std::vector<Detection>& ordered, int limit, float iou) {
  std::vector<bool> gone(ordered.size(), false);
  std::vector<Detection> out;
  for (size_t l = 0; l < ordered.size() && static_cast<int>(out.size()) < limit; ++l) {
    if (gone[l]) continue;
    const float* a = ordered[l].box;
    out.push_back(ordered[l]);
    for (size_t m = l + 1; m < ordered.size(); ++m) {
      const float* b = ordered[m].box;
      // A box of zero or negative area is still kept when its turn comes but never suppresses or
      // is suppressed.
      if (gone[m] || area(a) <= 0 || area(b) <= 0) continue;
      const float inter = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0.0f) *
                          std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0.0f);
      // Suppression works across classes and only strictly above iou, so an IoU equal to the limit
      // survives.
      if (inter / ((area(a) + area(b)) - inter) > iou) gone[m] = true;
    }
  }
  return out;
}

void sortBestFirst(std::vector<Detection>& list) {
  // Stable, so equal scores keep candidate order (anchor index, or scale, row, column and anchor
  // for YOLO).
  std::stable_sort(list.begin(), list.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
}

float sigmoid(float v) { return 1.0f / (expf(-v) + 1.0f); }

}  // namespace

std::vector<Detection> multiClassNms(const std::vector<float>& boxes, const std::vector<float>& scores, int classes,
                                     int candidates, int limit, float iou) {
  std::vector<Detection> list;
  for (int i = 0; i < candidates; ++i) {
    // Class 0 is never chosen; ties keep the lower class because only a strictly larger score
    // wins.
    int best = 1;
    for (int c = 2; c < classes; ++c)
      if (scores[c * candidates + i] > scores[best * candidates + i]) best = c;
    // With one class or none there is no real class, and the ternary also keeps the read at class
    // 1 from running past the scores.
    const float s = classes > 1 ? scores[best * candidates + i] : 0.0f;
    if (classes > 1 && s >= 1e-8f) {
      const float* b = &boxes[4 * i];
      list.push_back({{b[0] < 0 ? 0 : b[0], b[1] < 0 ? 0 : b[1], b[2] > 1 ? 1 : b[2], b[3] > 1 ? 1 : b[3]},
                      static_cast<float>(best), s});
    }
  }
  sortBestFirst(list);
  const int top = std::min<int>(list.size(), limit);
  // Only the best 2 * top reach greedy: 150 candidates with limit 100 keep all 150, while 500
  // would be cut to 200.
  list.resize(std::min<size_t>(list.size(), 2 * top));
  return greedy(list, top, iou);
}

std::vector<Detection> yoloDetections(const std::vector<YoloScale>& scales, float conf, float iou, int limit) {
  std::vector<Detection> list;
  for (const YoloScale& sc : scales) {
    const int per_anchor = sc.channels / 3;
    const float stride = static_cast<float>(sc.stride);
    auto at = [&](int c, int y, int x) { return sc.data[(c * sc.height + y) * sc.width + x]; };
    for (int y = 0; y < sc.height; ++y) {
      for (int x = 0; x < sc.width; ++x) {
        for (int j = 0; j < 3; ++j) {
          const int base = j * per_anchor;
          int best = 0;
          for (int c = 1; c < per_anchor - 5; ++c)
            if (at(base + 5 + c, y, x) > at(base + 5 + best, y, x)) best = c;
          const float score = sigmoid(at(base + 5 + best, y, x)) * sigmoid(at(base + 4, y, x));
          // Written negated so that a score equal to conf, or NaN, is dropped.
          if (!(score > conf)) continue;
          const float cx = ((2.0f * sigmoid(at(base, y, x)) - 0.5f) + x) * stride;
          const float cy = ((2.0f * sigmoid(at(base + 1, y, x)) - 0.5f) + y) * stride;
          const double tw = 2.0f * sigmoid(at(base + 2, y, x)), th = 2.0f * sigmoid(at(base + 3, y, x));
          const float hw = static_cast<float>(tw * tw * sc.anchors[2 * j]) * 0.5f;
          const float hh = static_cast<float>(th * th * sc.anchors[2 * j + 1]) * 0.5f;
          auto clamp = [](float v, float hi) { return v > hi ? hi : v < 0 ? 0 : v; };
          const float ylim = sc.height * stride, xlim = sc.width * stride;
          list.push_back({{clamp(cy - hh, ylim), clamp(cx - hw, xlim), clamp(cy + hh, ylim), clamp(cx + hw, xlim)},
                          static_cast<float>(best), score});
        }
      }
    }
  }
  sortBestFirst(list);
  return greedy(list, std::min<int>(list.size(), limit), iou);
}

}  // namespace nolkref
