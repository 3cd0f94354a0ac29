/*
 * Quantises a natural net to 8 bits from the double activations of a fixed two-image calibration
 * batch, then builds the matching lite model. quantiseNaturalNet walks a copy of the layers in net
 * order and keeps each layer's output parameters by name, so a layer finds its input scale through
 * its first bottom. naturalNetQuantModel reuses naturalNetModel with a packer that finds each
 * layer's QuantConv by position.
 */
#include "tools/classic_fixture_gen/natural_net_quant.h"

#include "tools/classic_fixture_gen/natural_net_reference.h"

namespace nolkfixture {

namespace {

constexpr int kCalibrationImages = 2;
constexpr uint32_t kCalibrationSeed = 0x5eed;

constexpr int kReLU6 = 2;

}  // namespace

std::map<std::string, std::vector<double>> naturalNetCalibration(const NaturalNet& net) {
  const std::vector<float> images = seededImages(kCalibrationImages, net.in_channels, net.in_size, kCalibrationSeed);
  return nolkref::naturalNetActivations(net, images, kCalibrationImages);
}

NaturalNetQuant quantiseNaturalNet(const NaturalNet& net, const std::map<std::string, std::vector<double>>& calibration,
                                   bool is_signed) {
  NaturalNetQuant q;
  q.is_signed = is_signed;
  q.net = net;
  // Every name read here must be in the calibration map, both the input and each layer, or at
  // throws std::out_of_range.
  q.data = rangeOf(calibration.at(NaturalNet::kInput), is_signed);
  std::map<std::string, QuantParams> outputs = {{NaturalNet::kInput, q.data}};
  for (NetLayer& l : q.net.layers) {
    if (l.op == NetOp::kFullyConnected) l.op = NetOp::kConv;  // same [o, i, 1, 1] kernel
    const QuantParams& in = outputs.at(l.bottoms.front());
    QuantConv layer;
    switch (l.op) {
      case NetOp::kConv:
      case NetOp::kDepthwise:
      case NetOp::kFullyConnected: {
        // ReLU6 layers end at 6 at most; ReLU ones start at 0 as their activations do.
        const double limit = l.activation == kReLU6 ? 6.0 : HUGE_VAL;
        // For ReLU6 layers the top of the range is clipped to 6.
        const QuantParams out = rangeOf(calibration.at(l.name), is_signed, kActivationMargin, limit);
        // The bias is quantised against the scale of the input found through the first bottom.
        layer = quantiseConv(foldedConv(l), in.scale, out, is_signed);
        break;
      }
      case NetOp::kAdd:
        layer.output = rangeOf(calibration.at(l.name), is_signed, kActivationMargin);
        break;
      case NetOp::kMaxPool:
      case NetOp::kGlobalAveragePool:
        // Pools reuse their input's parameters and get no weights.
        layer.output = in;
        break;
    }
    // Recorded by name, so later layers and residual sums can look it up.
    outputs[l.name] = layer.output;
    q.layers.push_back(std::move(layer));
  }
  return q;
}

nolktest::ClassicModel naturalNetQuantModel(const NaturalNetQuant& q, int max_batch) {
  const auto pack = [&q](const NetLayer& l, std::vector<nolktest::ClassicWeight>& weights) {
    // The index comes from pointer difference, which holds because naturalNetModel passes the
    // elements of q.net.layers itself, and q.layers lines up with them.
    const QuantConv& conv = q.layers[static_cast<size_t>(&l - q.net.layers.data())];
    appendQuantWeights(weights, conv, l.op == NetOp::kDepthwise, q.is_signed);
  };
  nolktest::ClassicModel model = naturalNetModel(q.net, max_batch, pack);
  // The image type code is 1 for signed and 5 for unsigned, the same codes appendQuantWeights
  // gives kernels.
  model.quantised(q.is_signed ? 1 : 5, q.data.scale, q.data.zero_point);
  for (size_t k = 0; k < q.net.layers.size(); ++k) setOutputQuant(model, q.net.layers[k].name, q.layers[k].output);
  return model;
}

}  // namespace nolkfixture
