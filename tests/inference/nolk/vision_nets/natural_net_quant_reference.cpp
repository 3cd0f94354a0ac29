/*
 * Runs an 8-bit net in int64 by walking its layer list in order. Each layer's output codes are
 * stored under the layer's name, along with the quantisation parameters of those codes, so later
 * layers can find their bottoms by name. The float input is quantised first with the data
 * parameters. The result is the last listed layer's codes.
 */
#include "natural_net_quant_reference.h"

#include <map>
#include <stdexcept>
#include <string>

#include "quant_net_steps.h"

namespace nolkref {

std::vector<int64_t> naturalNetQuantReference(const nolkfixture::NaturalNetQuant& q, const std::vector<float>& input,
                                              int n) {
  using nolkfixture::NetOp;
  const bool s = q.is_signed;
  std::map<std::string, Codes> maps;
  // Seeded with the input's parameters so the first layer's bottom lookup succeeds; each layer
  // reads its bottoms' parameters from here.
  std::map<std::string, nolkfixture::QuantParams> quant = {{nolkfixture::NaturalNet::kInput, q.data}};
  maps[nolkfixture::NaturalNet::kInput] = quantiseInput(input, q.net.in_channels, q.net.in_size, q.data, s);
  for (size_t k = 0; k < q.net.layers.size(); ++k) {
    const nolkfixture::NetLayer& l = q.net.layers[k];
    const Codes& in = maps.at(l.bottoms.front());
    const nolkfixture::QuantParams& from = quant.at(l.bottoms.front());
    switch (l.op) {
      case NetOp::kConv:
      case NetOp::kDepthwise:
        maps[l.name] = convolve(in, n, from, q.layers[k], l.op == NetOp::kDepthwise, l.stride, l.pad, s);
        break;
      case NetOp::kAdd:
        maps[l.name] = add(in, from, maps.at(l.bottoms[1]), quant.at(l.bottoms[1]), q.layers[k].output, s);
        break;
      case NetOp::kGlobalAveragePool:
        maps[l.name] = globalAveragePool(in, n);
        break;
      case NetOp::kFullyConnected:
      case NetOp::kMaxPool:
        // A net with a fully connected or max-pool layer stops here, since these have no integer
        // model.
        throw std::invalid_argument("no 8-bit model of layer " + l.name);
    }
    quant[l.name] = q.layers[k].output;
  }
  return maps.at(q.net.layers.back().name).v;
}

}  // namespace nolkref
