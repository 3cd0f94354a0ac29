/*
 * Runs a float net in double precision by walking its layer list in order. Each output map is kept
 * by layer name, so a layer's bottoms, including an add's second input, are looked up by name.
 * Convolutions, depthwise and fully connected layers go through the convolution model, then batch
 * norm, then activation. Pooling layers go through the pooling model. The result is the last
 * listed layer's map.
 */
#include "natural_net_reference.h"

#include <cmath>
#include <map>
#include <string>

#include "reference/activation_reference.h"
#include "reference/conv2d_reference.h"
#include "reference/pooling_reference.h"

namespace nolkref {

namespace {

using nolkfixture::NetLayer;
using nolkfixture::NetOp;

// A feature map and its shape; a layer builds its model's input shape from the c and size stored
// here.
struct Map {
  int c, size;
  std::vector<double> v;  // [n, c, size, size]
};

// Narrows to float because the convolution and pooling models take float input, so each layer
// starts from float-rounded values.
std::vector<float> floats(const Map& m) { return std::vector<float>(m.v.begin(), m.v.end()); }

Map convolve(const NetLayer& l, const Map& in, int n) {
  const nolkfixture::ConvWeights& w = l.conv;
  Conv2dShape s{};
  s.n = n, s.c = in.c, s.h = s.w = in.size;
  s.o = w.o, s.kh = w.kh, s.kw = w.kw;
  s.sh = s.sw = l.stride;
  s.pad_top = s.pad_left = l.pad;
  s.out_h = s.out_w = l.size;
  // Depthwise runs one group per input channel; every other op sent here runs as a single-group
  // convolution.
  s.groups = l.op == NetOp::kDepthwise ? in.c : 1;
  Map out{l.channels, l.size, conv2dReference(floats(in), w.kernel, w.bias, s).value};
  const size_t plane = static_cast<size_t>(l.size) * l.size;
  for (size_t k = 0; k < out.v.size(); ++k) {
    double& v = out.v[k];
    if (!l.bn.gamma.empty()) {
      // Channel of flat index k in [n, c, size, size]; for example, size 4 and 8 channels give k =
      // 37 -> 37 / 16 = 2 -> channel 2.
      const size_t c = k / plane % static_cast<size_t>(l.channels);
      v = (v - l.bn.mean[c]) / std::sqrt(l.bn.var[c] + nolkfixture::kBatchNormEpsilon) * l.bn.gamma[c] + l.bn.beta[c];
    }
    v = activationReference(l.activation, v);
  }
  return out;
}

Map pool(const NetLayer& l, const Map& in, int n) {
  const PoolAxis axis = poolAxisReference(2, false, in.size, l.kernel, l.stride, l.pad, l.pad);
  return {l.channels, l.size,
          poolReference(floats(in), {n, in.c, in.size, in.size}, l.op == NetOp::kMaxPool, false, l.kernel, l.kernel,
                        l.stride, l.stride, axis, axis)};
}

}  // namespace

std::vector<double> naturalNetReference(const nolkfixture::NaturalNet& net, const std::vector<float>& input, int n) {
  std::map<std::string, Map> maps;
  maps[nolkfixture::NaturalNet::kInput] = {net.in_channels, net.in_size, std::vector<double>(input.begin(), input.end())};
  for (const NetLayer& l : net.layers) {
    const Map& in = maps.at(l.bottoms.front());
    switch (l.op) {
      case NetOp::kConv:
      case NetOp::kDepthwise:
      case NetOp::kFullyConnected:
        maps[l.name] = convolve(l, in, n);
        break;
      case NetOp::kMaxPool:
      case NetOp::kGlobalAveragePool:
        maps[l.name] = pool(l, in, n);
        break;
      case NetOp::kAdd: {
        Map sum = in;
        const Map& other = maps.at(l.bottoms[1]);
        // Adds index by index, so both bottoms must share a shape; the activation is applied to
        // the sum.
        for (size_t k = 0; k < sum.v.size(); ++k) sum.v[k] = activationReference(l.activation, sum.v[k] + other.v[k]);
        maps[l.name] = std::move(sum);
        break;
      }
    }
  }
  return maps.at(net.layers.back().name).v;
}

}  // namespace nolkref
