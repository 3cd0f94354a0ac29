// Layers of the fixture nets' double references on natural NCHW data, built on the scalar references
// of the kernel tests (no code shared with the engine). Each layer computes in double; its output is
// rounded to float, as the next layer's reference takes it.
#pragma once

#include <algorithm>
#include <vector>

#include "reference/conv2d_reference.h"
#include "tools/classic_fixture_gen/net_layers.h"

namespace nolkref {

// A feature map [n, c, h, w] in NCHW.
struct NetMap {
  int n, c, h, w;
  std::vector<float> v;
};

inline std::vector<float> toFloats(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// Convolution with equal stride and zero pad on both axes, then ReLU when `relu`.
inline NetMap netConv(const NetMap& in, const nolkfixture::ConvWeights& k, int stride, int pad, bool relu) {
  const int out_h = (in.h + 2 * pad - k.kh) / stride + 1, out_w = (in.w + 2 * pad - k.kw) / stride + 1;
  const Conv2dShape s{in.n, in.c, in.h, in.w, k.o, k.kh, k.kw, stride, stride, 1, 1, pad, pad, out_h, out_w, 1};
  std::vector<double> out = conv2dReference(in.v, k.kernel, k.bias, s).value;
  if (relu) {
    for (double& x : out) x = std::max(x, 0.0);
  }
  return {in.n, k.o, s.out_h, s.out_w, toFloats(out)};
}

}  // namespace nolkref
