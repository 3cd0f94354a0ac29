/*
 * Runs the tiny classifier in double precision on a batch of NCHW images and returns every
 * intermediate map, which the quantiser uses for calibration. Each stage builds a fresh Map from
 * the one before: conv then clamp for the activated layers, then the residual add, the plane
 * average, the 1x1 logits and a softmax per image.
 */
#include "tools/classic_fixture_gen/tiny_cnn_reference.h"

#include <algorithm>
#include <cmath>

namespace nolkref {

namespace {

struct Map {
  int n, c, h, w;
  std::vector<double> v;
  // Row-major NCHW index: channel, row and column nest inside the image.
  double& at(int i, int ch, int y, int x) { return v[((static_cast<size_t>(i) * c + ch) * h + y) * w + x]; }
  double at(int i, int ch, int y, int x) const { return v[((static_cast<size_t>(i) * c + ch) * h + y) * w + x]; }
};

// Zero-padded convolution; a depthwise layer convolves channel k with kernel k alone.
Map conv(const Map& in, const nolkfixture::ConvWeights& w, bool depthwise, int stride, int pad) {
  // Output size is (in + 2 pad - k) / stride + 1: 32 with pad 1, kernel 3 and stride 2 gives 31 /
  // 2 + 1 = 16.
  Map out{in.n, w.o, (in.h + 2 * pad - w.kh) / stride + 1, (in.w + 2 * pad - w.kw) / stride + 1, {}};
  out.v.assign(static_cast<size_t>(out.n) * out.c * out.h * out.w, 0.0);
  for (int i = 0; i < in.n; ++i)
    for (int o = 0; o < w.o; ++o)
      for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
          double sum = w.bias[o];
          for (int k = 0; k < w.i; ++k)
            for (int ky = 0; ky < w.kh; ++ky)
              for (int kx = 0; kx < w.kw; ++kx) {
                const int iy = y * stride - pad + ky, ix = x * stride - pad + kx;
                // Taps that fall in the padding are skipped, which is the same as reading zeros.
                if (iy < 0 || iy >= in.h || ix < 0 || ix >= in.w) continue;
                // For a depthwise layer w.i is 1, so k stays 0 and the output channel picks the
                // input channel.
                const int channel = depthwise ? o : k;
                sum += w.kernel[((static_cast<size_t>(o) * w.i + k) * w.kh + ky) * w.kw + kx] * in.at(i, channel, iy, ix);
              }
          out.at(i, o, y, x) = sum;
        }
  return out;
}

Map clamp(Map m, double hi) {
  // The floor is always 0; hi = 6 gives ReLU6, HUGE_VAL plain ReLU.
  for (double& v : m.v) v = std::min(std::max(v, 0.0), hi);
  return m;
}

}  // namespace

TinyCnnOutputs tinyCnnReference(const nolkfixture::TinyCnn& net, const std::vector<float>& input, int n) {
  using nolkfixture::TinyCnn;
  Map data{n, TinyCnn::kInputChannels, TinyCnn::kInputSize, TinyCnn::kInputSize,
           std::vector<double>(input.begin(), input.end())};
  const Map conv1 = clamp(conv(data, net.conv1, false, 2, 1), 6.0);
  const Map dw = clamp(conv(conv1, net.dw, true, 1, 1), HUGE_VAL);
  const Map expand = clamp(conv(dw, net.expand, false, 1, 0), 6.0);
  const Map project = conv(expand, net.project, false, 1, 0);
  Map sum = project;
  // project and dw share the shape [n, 12, 16, 16], so their flat indices line up.
  for (size_t k = 0; k < sum.v.size(); ++k) sum.v[k] += dw.v[k];
  Map pool{n, sum.c, 1, 1, std::vector<double>(static_cast<size_t>(n) * sum.c, 0.0)};
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < sum.c; ++c) {
      for (int y = 0; y < sum.h; ++y)
        for (int x = 0; x < sum.w; ++x) pool.at(i, c, 0, 0) += sum.at(i, c, y, x);
      pool.at(i, c, 0, 0) /= sum.h * sum.w;
    }
  TinyCnnOutputs out{conv1.v, dw.v, expand.v, project.v, sum.v, pool.v, conv(pool, net.logits, false, 1, 0).v, {}};
  out.prob.resize(out.logits.size());
  for (int i = 0; i < n; ++i) {
    const double* l = &out.logits[static_cast<size_t>(i) * TinyCnn::kClasses];
    // Subtracting the image's largest logit keeps every exp at most 1, so it cannot overflow, and
    // leaves the ratios unchanged.
    const double max = *std::max_element(l, l + TinyCnn::kClasses);
    double total = 0;
    for (int k = 0; k < TinyCnn::kClasses; ++k) total += std::exp(l[k] - max);
    for (int k = 0; k < TinyCnn::kClasses; ++k) out.prob[i * TinyCnn::kClasses + k] = std::exp(l[k] - max) / total;
  }
  return out;
}

}  // namespace nolkref
