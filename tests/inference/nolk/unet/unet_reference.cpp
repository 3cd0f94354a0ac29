/*
 * Builds the segmenter's reference logits from float maps. Two encoder convs are separated by 2x2
 * max pooling, and a middle conv follows one more pool. A transposed-conv upsample is joined to
 * the second encoder's output for dec2. Dec2 is doubled by bilinear resize and joined to the first
 * encoder's output for dec1. A final conv with no ReLU produces the logits.
 */
#include "unet_reference.h"

#include <algorithm>

#include "reference/deconv_reference.h"
#include "reference/pooling_reference.h"
#include "reference/resize_reference.h"
#include "tests/support/classic_fixture/net_reference.h"

namespace nolkref {

namespace {

NetMap maxPool2x2(const NetMap& in) {
  // Rows and columns halve with flooring, e.g. 20 x 24 gives 10 x 12 and then 5 x 6.
  const PoolAxis rows{in.h / 2, 0}, cols{in.w / 2, 0};
  return {in.n, in.c, rows.out, cols.out,
          toFloats(poolReference(in.v, {in.n, in.c, in.h, in.w}, true, false, 2, 2, 2, 2, rows, cols))};
}

// 4x4 kernel, stride 2, pad 1: twice the size; then ReLU.
NetMap upConv(const NetMap& in, const nolkfixture::ConvWeights& k) {
  // A transposed conv's output size is (h - 1) * 2 - 2 * 1 + 4, which equals 2h, e.g. 5 rows
  // become 10.
  const DeconvShape s{in.n, in.c, in.h, in.w, k.o, k.kh, k.kw, 2, 2, 1, 1, 1, 1, 2 * in.h, 2 * in.w};
  std::vector<double> out = deconv2d(in.v, k.kernel, k.bias, s);
  for (double& x : out) x = std::max(x, 0.0);
  return {in.n, k.o, s.out_h, s.out_w, toFloats(out)};
}

// For each image, a's channels are followed by b's. Both maps must share n, h and w.
NetMap concatChannels(const NetMap& a, const NetMap& b) {
  NetMap out{a.n, a.c + b.c, a.h, a.w, {}};
  const size_t plane = static_cast<size_t>(a.h) * a.w;
  for (int i = 0; i < a.n; ++i) {
    out.v.insert(out.v.end(), a.v.begin() + i * a.c * plane, a.v.begin() + (i + 1) * a.c * plane);
    out.v.insert(out.v.end(), b.v.begin() + i * b.c * plane, b.v.begin() + (i + 1) * b.c * plane);
  }
  return out;
}

}  // namespace

std::vector<float> unetReference(const nolkfixture::Unet& net, const std::vector<float>& input, int n) {
  using nolkfixture::Unet;
  const NetMap data{n, Unet::kInputChannels, Unet::kHeight, Unet::kWidth, input};
  const NetMap enc1 = netConv(data, net.enc1, 1, 1, true);
  const NetMap enc2 = netConv(maxPool2x2(enc1), net.enc2, 1, 1, true);
  const NetMap mid = netConv(maxPool2x2(enc2), net.mid, 1, 1, true);
  const NetMap dec2 = netConv(concatChannels(upConv(mid, net.up2), enc2), net.dec2, 1, 1, true);
  // The resize doubles dec2's plane so that it matches enc1 for the concatenation.
  const NetMap up1{n, dec2.c, 2 * dec2.h, 2 * dec2.w,
                   toFloats(resizeBilinear(dec2.v, {n, dec2.c, dec2.h, dec2.w}, 2 * dec2.h, 2 * dec2.w, false, true))};
  const NetMap dec1 = netConv(concatChannels(up1, enc1), net.dec1, 1, 1, true);
  return netConv(dec1, net.logits, 1, 0, false).v;
}

}  // namespace nolkref
