/*
 * Builds the detector's reference outputs. The backbone maps feed the loc and conf heads, whose
 * outputs are regrouped into concatenation order. Then come the softmax, the box decode and the
 * suppression. nmsMargins is used separately on the boxes and probabilities to measure how close
 * each decision sits to flipping.
 */
#include "ssd_head_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/pooling_reference.h"
#include "tests/support/classic_fixture/net_reference.h"

namespace nolkref {

namespace {

using nolkfixture::SsdHead;

// Every coordinate is clipped to [0, 1] before the overlap is measured. Indices 0 and 2 bound one
// axis, and 1 and 3 bound the other.
double iou(const float* a, const float* b) {
  auto clip = [](float v) { return std::min(std::max(static_cast<double>(v), 0.0), 1.0); };
  const double a0 = clip(a[0]), a1 = clip(a[1]), a2 = clip(a[2]), a3 = clip(a[3]);
  const double b0 = clip(b[0]), b1 = clip(b[1]), b2 = clip(b[2]), b3 = clip(b[3]);
  const double inter =
      std::max(std::min(a2, b2) - std::max(a0, b0), 0.0) * std::max(std::min(a3, b3) - std::max(a1, b1), 0.0);
  return inter / ((a2 - a0) * (a3 - a1) + (b2 - b0) * (b3 - b1) - inter);
}

}  // namespace

SsdHeadOutputs ssdHeadReference(const SsdHead& net, const std::vector<float>& image) {
  constexpr int A = SsdHead::kAnchors, K = SsdHead::kClasses;
  std::vector<NetMap> maps;
  NetMap x{1, SsdHead::kInputChannels, SsdHead::kInputSize, SsdHead::kInputSize, image};
  // Every backbone output is kept, because the heads read from them later.
  for (const nolkfixture::ConvWeights& w : net.backbone) {
    x = netConv(x, w, 2, 1, true);
    maps.push_back(x);
  }
  // The heads in concatenation order: anchor k's regressions at 4k, its logits at c * A + k.
  std::vector<float> loc, logits(static_cast<size_t>(K) * A);
  for (int f = 0, k0 = 0; f < SsdHead::kMaps; ++f)
    for (int a = 0; a < SsdHead::kShapes; ++a) {
      const int h = f * SsdHead::kShapes + a;
      // The heads read maps[f + 2], so the first two backbone maps feed no head.
      const NetMap t = netConv(maps[f + 2], net.loc[h], 1, 1, false);
      const NetMap c = netConv(maps[f + 2], net.conf[h], 1, 1, false);
      const int positions = t.h * t.w;
      // The conv output is channel-major [4][positions]. Here it becomes position-major, with each
      // anchor's 4 values together.
      for (int p = 0; p < positions; ++p)
        for (int q = 0; q < 4; ++q) loc.push_back(t.v[q * positions + p]);
      for (int cls = 0; cls < K; ++cls)
        for (int p = 0; p < positions; ++p) logits[cls * A + k0 + p] = c.v[cls * positions + p];
      // k0 counts the anchors already placed, so each head's positions continue from where the
      // previous head ended.
      k0 += positions;
    }
  std::vector<double> prob(logits.size());
  // For each anchor k, the softmax runs over its K logits, which sit A apart.
  for (int k = 0; k < A; ++k) softmaxReference(logits, prob, k, K, A);
  std::vector<float> anchors(4 * A);
  // The net's anchors are box-major [A][4]. They are transposed to [4][A] for decodeBoxes.
  for (int k = 0; k < A; ++k)
    for (int q = 0; q < 4; ++q) anchors[q * A + k] = net.anchors[4 * k + q];
  SsdHeadOutputs out;
  out.boxes = decodeBoxes(anchors, loc, A);
  out.prob = toFloats(prob);
  out.detections = multiClassNms(out.boxes, out.prob, K, A);
  return out;
}

NmsMargins nmsMargins(const std::vector<float>& boxes, const std::vector<float>& prob, int classes, int count,
                      double iou_threshold) {
  // Every margin starts at 1 and only shrinks.
  NmsMargins m{1, 1, 1};
  std::vector<double> best(count);
  for (int k = 0; k < count; ++k) {
    std::vector<double> scores;
    // Class 0 is left out of the candidates' scores.
    for (int c = 1; c < classes; ++c) scores.push_back(prob[c * count + k]);
    std::sort(scores.rbegin(), scores.rend());
    best[k] = scores[0];
    // With only two classes there is one score per anchor, so cls stays 1.
    if (scores.size() > 1) m.cls = std::min(m.cls, scores[0] - scores[1]);
  }
  std::vector<double> sorted = best;
  std::sort(sorted.begin(), sorted.end());
  // Once the best scores are sorted, the smallest gap between neighbours is the smallest gap
  // between any two. For example, {0.9, 0.5, 0.7} sorts to {0.5, 0.7, 0.9}, which gives a gap of
  // 0.2.
  for (int k = 1; k < count; ++k) m.score = std::min(m.score, sorted[k] - sorted[k - 1]);
  // Every pair of candidates is compared, so the work grows with count squared.
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      m.iou = std::min(m.iou, std::abs(iou(&boxes[4 * i], &boxes[4 * j]) - iou_threshold));
  return m;
}

}  // namespace nolkref
