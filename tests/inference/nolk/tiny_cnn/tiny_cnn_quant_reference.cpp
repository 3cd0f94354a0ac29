/*
 * Computes the 8-bit tiny classifier's output codes in int64. The float input is quantised, then
 * runs through conv1, a depthwise conv, expand and project, each requantised by `conv`. The
 * project and depthwise outputs are added, pooled over the whole plane, and passed through the
 * logits conv and a per-image softmax. Each stage takes the previous stage's output quantisation
 * as its input quantisation. The softmax takes the add's parameters as the pool's input
 * quantisation.
 */
#include "tiny_cnn_quant_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/quant_conv_reference.h"
#include "reference/quant_data_reference.h"
#include "reference/quant_pool_reference.h"
#include "reference/quant_reference.h"
#include "reference/softmax_quant_reference.h"

namespace nolkref {

namespace {

using nolkfixture::QuantConv;
using nolkfixture::QuantParams;

// A map's shape without the batch count, which travels separately as `n`.
struct Codes {
  int64_t c, h, w;
  std::vector<int64_t> v;  // [n, c, h, w]
};

// The layer's convolution of `in` (of quantisation `from`): per-channel (or per-tensor) multipliers of
// input scale x weight scale (a float product) over the output scale.
Codes conv(const Codes& in, int64_t n, const QuantParams& from, const QuantConv& w, bool depthwise, int64_t stride,
           int64_t pad, bool is_signed) {
  // Output size is (size + 2*pad - kernel) / stride + 1, e.g. 32 rows with a 3-row kernel, pad 1
  // and stride 2 give (32 + 2 - 3) / 2 + 1 = 16.
  ConvGeometry g{n, in.c, in.h, in.w, w.o, w.kh, w.kw, (in.h + 2 * pad - w.kh) / stride + 1,
                 (in.w + 2 * pad - w.kw) / stride + 1};
  g.stride_h = g.stride_w = stride;
  g.pad_top = g.pad_left = pad;
  // Depthwise sets one group per input channel.
  g.groups = depthwise ? in.c : 1;
  ConvQuant q;
  q.input_zero_point = from.zero_point;
  q.weight_zero_point = w.weight_zero_point;
  q.output_zero_point = w.output.zero_point;
  // Every conv clamps to 256 codes: -128..127 signed, 0..255 unsigned.
  q.lo = is_signed ? -128 : 0;
  q.hi = q.lo + 255;
  q.bias.assign(w.bias.begin(), w.bias.end());
  // One multiplier and shift per weight scale, so per-tensor weights give one pair and per-channel
  // weights give one per output channel.
  for (float ws : w.weight_scales) {
    const Multiplier m = quantizeMultiplier(static_cast<double>(from.scale * ws) / static_cast<double>(w.output.scale));
    q.multipliers.push_back(m.multiplier);
    q.shifts.push_back(-m.exponent);
  }
  const std::vector<int64_t> kernel(w.kernel.begin(), w.kernel.end());
  return {w.o, g.OH, g.OW, conv2d(in.v, kernel, g, q)};
}

}  // namespace

TinyCnnCodes tinyCnnQuantReference(const nolkfixture::TinyCnnQuant& q, const std::vector<float>& input, int n) {
  using nolkfixture::TinyCnn;
  const bool s = q.is_signed;
  const int64_t lo = s ? -128 : 0, hi = lo + 255;
  Codes data{TinyCnn::kInputChannels, TinyCnn::kInputSize, TinyCnn::kInputSize, {}};
  for (float x : input) {
    // std::round sends halves away from zero, so x/scale of 2.5 gives 3 and -2.5 gives -3, before
    // the zero point and the clamp.
    const double code = std::round(static_cast<double>(x) / static_cast<double>(q.data.scale)) + q.data.zero_point;
    data.v.push_back(static_cast<int64_t>(std::min(std::max(code, static_cast<double>(lo)), static_cast<double>(hi))));
  }
  const Codes conv1 = conv(data, n, q.data, q.conv1, false, 2, 1, s);
  const Codes dw = conv(conv1, n, q.conv1.output, q.dw, true, 1, 1, s);
  const Codes expand = conv(dw, n, q.dw.output, q.expand, false, 1, 0, s);
  const Codes project = conv(expand, n, q.expand.output, q.project, false, 1, 0, s);
  // The residual add pairs elements by index, so project and the depthwise output must share one
  // [n, c, h, w] shape.
  Codes sum{project.c, project.h, project.w, {}};
  for (size_t k = 0; k < project.v.size(); ++k) {
    sum.v.push_back(addQuant8(project.v[k], q.project.output.scale, q.project.output.zero_point, dw.v[k],
                              q.dw.output.scale, q.dw.output.zero_point, q.add.scale, q.add.zero_point, lo, hi));
  }
  // The pool window is the whole plane, so each channel becomes one 1x1 code.
  const Codes pool{sum.c, 1, 1, averagePool8(sum.v, {n, sum.c, sum.h, sum.w, sum.h, sum.w, 1, 1})};
  TinyCnnCodes out;
  out.logits = conv(pool, n, q.add, q.logits, false, 1, 0, s).v;
  // Softmax runs separately on each image's row of kClasses logit codes.
  for (int i = 0; i < n; ++i) {
    const auto row = out.logits.begin() + static_cast<std::ptrdiff_t>(i) * TinyCnn::kClasses;
    const std::vector<int64_t> p = softmaxQuant8({row, row + TinyCnn::kClasses}, q.logits.output.scale, s);
    out.prob.insert(out.prob.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace nolkref
