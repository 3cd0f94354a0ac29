/*
 * Double-precision reference operators over NCHW float data. A private Walk turns [N, C, H, W]
 * into a flat index, and each operator loops over images, channels and pixels through it.
 * operandAt resolves the broadcast second operand used by the SCALE and ELTWISE kinds. Activations
 * are delegated to activationReference from activation_reference.h.
 */
#include "elementwise_reference.h"

#include <cmath>
#include <cstdlib>

#include "activation_reference.h"

namespace nolkref {

namespace {

struct Walk {
  int n, c, p;  // images, channels, pixels per plane
  // The batch count is |d[0]|, so a negative first dimension still walks that many images; p folds
  // H and W into one pixel index.
  explicit Walk(const Dims& d) : n(std::abs(d[0])), c(d[1]), p(d[2] * d[3]) {}
  // Example with c = 3, p = 4: at(1, 2, 3) = (1 * 3 + 2) * 4 + 3 = 23.
  size_t at(int in, int ic, int ip) const { return (static_cast<size_t>(in) * c + ic) * p + ip; }
};

}  // namespace

double operandAt(const std::vector<float>& s, const Dims& sdims, const Dims& xdims, int n, int c, int p) {
  const Walk x(xdims), o(sdims);
  // An operand with one image is reused for every image of x.
  const int sn = o.n == 1 ? 0 : n;
  // Same channel and pixel count: one operand value per element.
  if (o.c == x.c && o.p == x.p) return s[o.at(sn, c, p)];
  // One pixel per channel: the channel's single value.
  if (o.p == 1 && o.c == x.c) return s[o.at(sn, c, 0)];
  // Any other shape is read as one plane shared by all channels, at pixel p of channel 0.
  return s[o.at(sn, 0, p)];
}

std::vector<double> arithmeticReference(const std::string& kind, const std::vector<float>& x, const Dims& xdims,
                                        const std::vector<float>& s, const Dims& sdims, float a, float b,
                                        int activation) {
  const Walk w(xdims);
  std::vector<double> y(x.size(), 0.0);
  // Row r of the output is s[r] times the first xdims[3] values of x, so the output must hold
  // s.size() * xdims[3] values; entries beyond that stay 0.
  if (kind == "DOT") {
    for (size_t r = 0; r < s.size(); ++r)
      for (int k = 0; k < xdims[3]; ++k) y[r * xdims[3] + k] = static_cast<double>(s[r]) * x[k];
    return y;
  }
  // The kind is matched by a chain of ifs, and an unrecognised kind copies x unchanged.
  for (int n = 0; n < w.n; ++n)
    for (int c = 0; c < w.c; ++c)
      for (int p = 0; p < w.p; ++p) {
        const size_t i = w.at(n, c, p);
        const double v = x[i];
        double r = v;
        if (kind == "MAD") r = v * a + b;
        if (kind == "NEG") r = -v;
        if (kind == "SUB") r = v - b;
        if (kind == "SUB_REVERSE") r = b - v;
        if (kind == "MUL") r = v * a;
        // SCALE applies its activation only with one scale per channel.
        if (kind == "SCALE") {
          // True only for an operand of shape [Ns, C, 1, 1]; any other shape passes activation 0
          // to activationReference.
          const bool per_channel = sdims[2] * sdims[3] == 1 && sdims[1] == xdims[1];
          r = activationReference(per_channel ? activation : 0, v * operandAt(s, sdims, xdims, n, c, p));
        }
        if (kind == "ELTWISE_MUL") r = v * operandAt(s, sdims, xdims, n, c, p);
        if (kind == "ELTWISE_ADD") r = v + operandAt(s, sdims, xdims, n, c, p);
        // p % W is the column and p / W is the row, so values above the diagonal become 0. With W
        // = 3, p = 1 (row 0, column 1) is zeroed and p = 4 (row 1, column 1) is kept.
        if (kind == "TRIL") r = p % xdims[3] > p / xdims[3] ? 0.0 : v;
        y[i] = r;
      }
  return y;
}

std::vector<double> batchNormReference(const std::vector<float>& x, const Dims& dims, const std::vector<float>& scale,
                                       const std::vector<float>& bias, int activation) {
  const Walk w(dims);
  std::vector<double> y(x.size());
  for (int n = 0; n < w.n; ++n)
    for (int c = 0; c < w.c; ++c)
      for (int p = 0; p < w.p; ++p) {
        const size_t i = w.at(n, c, p);
        // scale and bias are indexed by channel only and need at least C entries.
        y[i] = activationReference(activation, static_cast<double>(scale[c]) * x[i] + bias[c]);
      }
  return y;
}

std::vector<double> instanceNormReference(const std::vector<float>& x, const Dims& dims,
                                          const std::vector<float>& gain, const std::vector<float>& bias, double eps,
                                          int activation) {
  const Walk w(dims);
  std::vector<double> y(x.size());
  for (int n = 0; n < w.n; ++n)
    for (int c = 0; c < w.c; ++c) {
      double mean = 0.0, var = 0.0;
      // This is a two-pass computation: the mean over the plane first, then the squared deviations
      // from it.
      for (int p = 0; p < w.p; ++p) mean += x[w.at(n, c, p)];
      mean /= w.p;
      for (int p = 0; p < w.p; ++p) var += (x[w.at(n, c, p)] - mean) * (x[w.at(n, c, p)] - mean);
      // The sum is divided by the pixel count, not count - 1, which gives the population variance.
      var /= w.p;
      for (int p = 0; p < w.p; ++p) {
        const double v = (x[w.at(n, c, p)] - mean) / std::sqrt(var + eps) * gain[c] + bias[c];
        y[w.at(n, c, p)] = activationReference(activation, v);
      }
    }
  return y;
}

std::vector<double> l2NormReference(const std::vector<float>& x, const Dims& dims) {
  const Walk w(dims);
  // Each image is one contiguous block of C * H * W values, and the norm runs over that whole
  // block.
  const size_t image = static_cast<size_t>(w.c) * w.p;
  std::vector<double> y(x.size());
  for (int n = 0; n < w.n; ++n) {
    double sum = 0.0;
    for (size_t i = 0; i < image; ++i) sum += static_cast<double>(x[n * image + i]) * x[n * image + i];
    for (size_t i = 0; i < image; ++i) y[n * image + i] = x[n * image + i] / std::sqrt(sum);
  }
  return y;
}

std::vector<double> layerNormReference(const std::vector<float>& x, const Dims& dims, const std::vector<float>& gain,
                                       const std::vector<float>& bias) {
  const Walk w(dims);
  std::vector<double> y(x.size());
  // Statistics run across the C channels at each pixel, so the loops go image then pixel, with
  // channels innermost.
  for (int n = 0; n < w.n; ++n)
    for (int p = 0; p < w.p; ++p) {
      double mean = 0.0, var = 0.0;
      for (int c = 0; c < w.c; ++c) mean += x[w.at(n, c, p)];
      mean /= w.c;
      for (int c = 0; c < w.c; ++c) var += (x[w.at(n, c, p)] - mean) * (x[w.at(n, c, p)] - mean);
      var /= w.c;
      for (int c = 0; c < w.c; ++c)
        y[w.at(n, c, p)] = (x[w.at(n, c, p)] - mean) / std::sqrt(var + 1e-6) * gain[c] + bias[c];
    }
  return y;
}

std::vector<double> preluReference(const std::vector<float>& x, const Dims& dims, const std::vector<float>& slopes) {
  const Walk w(dims);
  std::vector<double> y(x.size());
  for (int n = 0; n < w.n; ++n)
    for (int c = 0; c < w.c; ++c)
      for (int p = 0; p < w.p; ++p) {
        const size_t i = w.at(n, c, p);
        // One slope is shared by all channels; otherwise slopes needs at least C entries.
        const double slope = slopes.size() == 1 ? slopes[0] : slopes[c];
        // Zero takes the slope branch and gives a zero.
        y[i] = x[i] > 0 ? x[i] : x[i] * slope;
      }
  return y;
}

}  // namespace nolkref
