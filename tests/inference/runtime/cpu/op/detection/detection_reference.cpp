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
    const float c0 = (a0 + s0 * 0.5f) + s0 * (t[0] / 10.0f);
    const float c1 = (a1 + s1 * 0.5f) + s1 * (t[1] / 10.0f);
    const float h0 = (s0 * expf(t[2] / 5.0f)) * 0.5f;
    const float h1 = (s1 * expf(t[3] / 5.0f)) * 0.5f;
    out[4 * i] = c0 - h0, out[4 * i + 1] = c1 - h1, out[4 * i + 2] = c0 + h0, out[4 * i + 3] = c1 + h1;
  }
  return out;
}

std::vector<Detection> multiClassNms(const std::vector<float>& boxes, const std::vector<float>& scores, int classes,
                                     int candidates, int limit, float iou) {
  struct Candidate {
    int index, cls;
    float score;
    float box[4];
  };
  std::vector<Candidate> list;
  for (int i = 0; i < candidates; ++i) {
    int best = 1;
    for (int c = 2; c < classes; ++c)
      if (scores[c * candidates + i] > scores[best * candidates + i]) best = c;
    const float s = classes > 1 ? scores[best * candidates + i] : 0.0f;
    if (classes > 1 && s >= 1e-8f) {
      Candidate k{i, best, s, {}};
      const float* b = &boxes[4 * i];
      k.box[0] = b[0] < 0 ? 0 : b[0], k.box[1] = b[1] < 0 ? 0 : b[1];
      k.box[2] = b[2] > 1 ? 1 : b[2], k.box[3] = b[3] > 1 ? 1 : b[3];
      list.push_back(k);
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  const int top = std::min<int>(list.size(), limit);
  list.resize(std::min<size_t>(list.size(), 2 * top));
  auto area = [](const float* b) { return (b[2] - b[0]) * (b[3] - b[1]); };
  std::vector<bool> gone(list.size(), false);
  std::vector<Detection> out;
  for (size_t l = 0; l < list.size() && static_cast<int>(out.size()) < top; ++l) {
    if (gone[l]) continue;
    const Candidate& a = list[l];
    out.push_back({{a.box[0], a.box[1], a.box[2], a.box[3]}, static_cast<float>(a.cls), a.score});
    for (size_t m = l + 1; m < list.size(); ++m) {
      const float* b = list[m].box;
      if (gone[m] || area(a.box) <= 0 || area(b) <= 0) continue;
      const float inter = std::max(std::min(a.box[2], b[2]) - std::max(a.box[0], b[0]), 0.0f) *
                          std::max(std::min(a.box[3], b[3]) - std::max(a.box[1], b[1]), 0.0f);
      if (inter / ((area(a.box) + area(b)) - inter) > iou) gone[m] = true;
    }
  }
  return out;
}

}  // namespace nolkref
