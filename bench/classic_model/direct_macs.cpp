#include "bench/classic_model/direct_macs.h"

#include <map>
#include <string>
#include <vector>

namespace nolkbench {

namespace {

enum OpType : uint8_t {
  kConv2d = 1,
  kDepthwise = 4,
  kFullyConnected = 10,
  kBiLstm = 72,
  kStackLstm = 74,
  kDeConv2D = 97,
  kGroupConv2D = 102,
  kDepthDeConv2D = 103,
  kStackGru = 107,
};

int64_t elements(const std::vector<int32_t>& dims) {
  int64_t n = 1;
  for (int32_t d : dims) n *= d;
  return n;
}

}  // namespace

int64_t directMacs(const nolktest::ClassicModel& model) {
  // Output shapes by producer name ("layer" or "layer:k"), for the transposed convolutions' inputs.
  std::map<std::string, std::vector<int32_t>> shapes;
  int64_t macs = 0;
  for (const nolktest::ClassicLayer& layer : model.layers) {
    for (size_t k = 0; k < layer.outputs.size(); ++k) {
      shapes[k == 0 ? layer.name : layer.name + ":" + std::to_string(k)] = layer.outputs[k];
    }
    if (layer.weights.empty() || layer.outputs.empty()) continue;
    const std::vector<int32_t>& out = layer.outputs[0];
    const std::vector<int32_t>& w = model.weights[static_cast<size_t>(layer.weights[0])].dims;
    switch (layer.op_type) {
      case kConv2d:
      case kGroupConv2D:
      case kDepthwise:  // kernel [1, C, kh, kw]: kh * kw per output value
        if (w.size() == 4) macs += elements(out) * (layer.op_type == kDepthwise ? 1 : w[1]) * w[2] * w[3];
        break;
      case kDeConv2D:
      case kDepthDeConv2D: {  // every input value meets kh * kw taps of each output channel it feeds
        const auto in = shapes.find(layer.bottoms.empty() ? "" : layer.bottoms[0]);
        if (w.size() == 4 && in != shapes.end() && in->second.size() == 4 && out.size() == 4) {
          const int64_t per_input = layer.op_type == kDepthDeConv2D ? 1 : out[1];
          macs += elements(in->second) * per_input * w[2] * w[3];
        }
        break;
      }
      case kFullyConnected:  // weights [O, I, ...]: I per output value
        if (!w.empty() && w[0] > 0) macs += elements(out) * (elements(w) / w[0]);
        break;
      case kBiLstm:
      case kStackLstm:
      case kStackGru:  // weight 0 holds every gate matrix; output [steps, ...]
        if (!out.empty()) macs += static_cast<int64_t>(out[0]) * elements(w);
        break;
      default:
        break;
    }
  }
  return macs;
}

}  // namespace nolkbench
