/*
 * Draws the SSD head's natural weights and anchors, assembles them into the fp32 lite model, and
 * dumps them as one float stream. Heads are stored at index f * kShapes + a, and the model and the
 * dump both walk them in that order. The row concats list heads in the order anchorTable emits
 * anchors, so row k of boxes and prob is anchor k.
 */
#include "tools/classic_fixture_gen/ssd_head.h"

#include <cmath>
#include <string>

namespace nolkfixture {

namespace {

using nolktest::ClassicModel;
namespace lite = nolkllm::lite;

// Square anchors of side `scale`, then anchors of the same area twice as wide as high, centred on
// each position of the map.
constexpr float kScale[SsdHead::kMaps] = {0.3f, 0.55f, 0.8f};

// Emits anchors box-major, four floats each, in map, shape, row, column order: map 0 (4 x 4) gives
// 32 anchors, map 1 eight and map 2 two, 42 in all. The wide shape keeps the square's area, e.g.
// scale 0.3 gives h = 0.212 and w = 0.424.
std::vector<float> anchorTable() {
  std::vector<float> boxes;
  for (int f = 0; f < SsdHead::kMaps; ++f) {
    const int size = SsdHead::kMapSize[f];
    for (int a = 0; a < SsdHead::kShapes; ++a) {
      const float h = a == 0 ? kScale[f] : kScale[f] / std::sqrt(2.0f);
      const float w = a == 0 ? kScale[f] : kScale[f] * std::sqrt(2.0f);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          const float cy = (y + 0.5f) / size, cx = (x + 0.5f) / size;
          boxes.insert(boxes.end(), {cy - h / 2, cx - w / 2, cy + h / 2, cx + w / 2});
        }
    }
  }
  return boxes;
}

// For example head("conf", 1, 0) is "conf10"; the digits run together, so f and a must stay
// single-digit.
std::string head(const char* kind, int f, int a) { return kind + std::to_string(f) + std::to_string(a); }

// The heads of one kind ("loc" or "conf") joined over the rows, each head's positions after the
// previous head's: [1, channels, 42, 1].
void addRowConcat(ClassicModel& model, const char* kind, int channels) {
  std::vector<std::string> heads;
  for (int f = 0; f < SsdHead::kMaps; ++f)
    for (int a = 0; a < SsdHead::kShapes; ++a) heads.push_back(head(kind, f, a));
  addConcat(model, kind, heads, 1, {1, channels, SsdHead::kAnchors, 1});
}

}  // namespace

SsdHead ssdHeadWeights(uint32_t seed) {
  // Mixes the seed into the generator state by a multiplicative constant plus 1, so seed 0 starts
  // from state 1.
  uint32_t state = seed * 2654435761u + 1u;
  const float gain = std::sqrt(6.0f);
  SsdHead net;
  const int widths[6] = {SsdHead::kInputChannels, 8, 12, 16, 16, 16};
  for (int l = 0; l < 5; ++l) net.backbone[l] = drawConv(widths[l + 1], widths[l], 3, 3, state, gain);
  for (int f = 0; f < SsdHead::kMaps; ++f)
    for (int a = 0; a < SsdHead::kShapes; ++a) {
      net.loc.push_back(drawConv(4, SsdHead::kMapChannels[f], 3, 3, state));
      net.conf.push_back(drawConv(SsdHead::kClasses, SsdHead::kMapChannels[f], 3, 3, state, gain));
    }
  net.anchors = anchorTable();
  return net;
}

ClassicModel ssdHeadFp32Model(const SsdHead& net) {
  ClassicModel model;
  model.framework = "pytorch";
  addInput(model, "data", {1, SsdHead::kInputChannels, SsdHead::kInputSize, SsdHead::kInputSize});
  std::string bottom = "data";
  // Each stride-2 layer halves the plane, 32 to 16, 8, 4, 2, 1, so conv3 to conv5 are the 4 x 4, 2
  // x 2 and 1 x 1 maps of kMapSize.
  for (int l = 0, size = SsdHead::kInputSize / 2; l < 5; ++l, size /= 2) {
    const std::string name = "conv" + std::to_string(l + 1);
    addConv(model, name, bottom, net.backbone[l], false, 2, 1, 1, {1, net.backbone[l].o, size, size});
    bottom = name;
  }
  for (int f = 0; f < SsdHead::kMaps; ++f)
    for (int a = 0; a < SsdHead::kShapes; ++a) {
      const int size = SsdHead::kMapSize[f];
      // Map f is conv<f + 3>: maps 0, 1, 2 read conv3, conv4, conv5.
      const std::string map = "conv" + std::to_string(f + 3);
      addConv(model, head("loc", f, a), map, net.loc[f * SsdHead::kShapes + a], false, 1, 1, 0, {1, 4, size, size});
      addConv(model, head("conf", f, a), map, net.conf[f * SsdHead::kShapes + a], false, 1, 1, 0,
              {1, SsdHead::kClasses, size, size});
    }
  addRowConcat(model, "loc", 4);
  addRowConcat(model, "conf", SsdHead::kClasses);

  addLayer(model, "boxes", "Decode", 109, {"loc"}, {1, 4, SsdHead::kAnchors, 1}, {});
  // Decode takes its anchors coordinate-major (all 42 ymin, then all xmin, and so on), so the
  // box-major table is transposed: anchors[4k + p] goes to p * 42 + k.
  std::vector<float> coordinate_major(net.anchors.size());
  for (int k = 0; k < SsdHead::kAnchors; ++k)
    for (int p = 0; p < 4; ++p) coordinate_major[p * SsdHead::kAnchors + k] = net.anchors[4 * k + p];
  // The index is taken before the push_back, so it names the anchor tensor appended next.
  model.layers.back().weights = {static_cast<int>(model.weights.size())};
  model.weights.push_back(nolktest::floatWeight({1, 4, SsdHead::kAnchors, 1}, coordinate_major));

  // Axis 0: per position over the channels (axes 1 and 3 select the row and lane softmaxes).
  addLayer(model, "prob", "Softmax", 11, {"conf"}, {1, SsdHead::kClasses, SsdHead::kAnchors, 1},
           [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateSoftmaxParam(fbb, 0, 0).Union(); });
  addLayer(model, "nms", "BatchMultiClassNonMaxSuppression", 111, {"boxes", "prob"}, {1, 4, 100, 1}, {});
  // The three added shapes give the NMS layer's classes, scores and count outputs after the boxes
  // output addLayer declared.
  model.layers.back().outputs.insert(model.layers.back().outputs.end(), {{1, 1, 100, 1}, {1, 1, 100, 1}, {1, 1, 1, 1}});
  model.outputs = {"boxes", "prob", "nms"};
  return model;
}

std::vector<uint8_t> ssdHeadWeightsDump(const SsdHead& net) {
  std::vector<float> all;
  for (const ConvWeights& w : net.backbone) appendWeights(all, w);
  for (size_t h = 0; h < net.loc.size(); ++h) {
    appendWeights(all, net.loc[h]);
    appendWeights(all, net.conf[h]);
  }
  all.insert(all.end(), net.anchors.begin(), net.anchors.end());
  return nolktest::bytesOf(all);
}

}  // namespace nolkfixture
