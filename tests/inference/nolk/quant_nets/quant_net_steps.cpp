/*
 * Reference int64 steps for an 8-bit net. quantiseInput turns the float input into Codes, then
 * each of convolve, add and globalAveragePool takes Codes and returns new Codes, so a net is the
 * chain of these calls. The batch size n is never stored: it is passed to each step that needs it,
 * and v holds all n maps one after another.
 */
#include "quant_net_steps.h"

#include <algorithm>
#include <cmath>

#include "reference/quant_conv_reference.h"
#include "reference/quant_data_reference.h"
#include "reference/quant_pool_reference.h"
#include "reference/quant_reference.h"

namespace nolkref {

using nolkfixture::QuantConv;
using nolkfixture::QuantParams;

Codes quantiseInput(const std::vector<float>& input, int64_t c, int64_t size, const QuantParams& q, bool is_signed) {
  // The signed range is -128..127 and the unsigned range is 0..255. For example, with x = 0.3,
  // scale 0.1 and zero point 10, the code is round(3) + 10 = 13.
  const double lo = is_signed ? -128 : 0, hi = lo + 255;
  // Codes stores no batch size, so every value of all n maps is appended in input order.
  Codes data{c, size, size, {}};
  for (float x : input) {
    const double code = std::round(static_cast<double>(x) / static_cast<double>(q.scale)) + q.zero_point;
    data.v.push_back(static_cast<int64_t>(std::min(std::max(code, lo), hi)));
  }
  return data;
}

Codes convolve(const Codes& in, int64_t n, const QuantParams& from, const QuantConv& w, bool depthwise, int64_t stride,
               int64_t pad, bool is_signed) {
  // The output size is (in + 2*pad - k) / stride + 1 in integer division. For example, h = 8, pad
  // 1, kh 3 and stride 2 give 7 / 2 + 1 = 4.
  ConvGeometry g{n, in.c, in.h, in.w, w.o, w.kh, w.kw, (in.h + 2 * pad - w.kh) / stride + 1,
                 (in.w + 2 * pad - w.kw) / stride + 1};
  g.stride_h = g.stride_w = stride;
  g.pad_top = g.pad_left = pad;
  // A depthwise layer uses one group per input channel.
  g.groups = depthwise ? in.c : 1;
  ConvQuant q;
  q.input_zero_point = from.zero_point;
  q.weight_zero_point = w.weight_zero_point;
  q.output_zero_point = w.output.zero_point;
  q.lo = is_signed ? -128 : 0;
  q.hi = q.lo + 255;
  q.bias.assign(w.bias.begin(), w.bias.end());
  // There is one multiplier and one shift per weight scale. The scale product is taken in float
  // and only then widened to double, as the header describes. conv2d receives the exponent
  // negated.
  for (float ws : w.weight_scales) {
    const Multiplier m = quantizeMultiplier(static_cast<double>(from.scale * ws) / static_cast<double>(w.output.scale));
    q.multipliers.push_back(m.multiplier);
    q.shifts.push_back(-m.exponent);
  }
  // The kernel is widened to int64 for conv2d.
  const std::vector<int64_t> kernel(w.kernel.begin(), w.kernel.end());
  return {w.o, g.OH, g.OW, conv2d(in.v, kernel, g, q)};
}

Codes add(const Codes& a, const QuantParams& qa, const Codes& b, const QuantParams& qb, const QuantParams& out,
          bool is_signed) {
  // b must hold at least as many codes as a, because the sum takes a's shape and indexes b in
  // step.
  const int64_t lo = is_signed ? -128 : 0, hi = lo + 255;
  Codes sum{a.c, a.h, a.w, {}};
  for (size_t k = 0; k < a.v.size(); ++k) {
    sum.v.push_back(addQuant8(a.v[k], qa.scale, qa.zero_point, b.v[k], qb.scale, qb.zero_point, out.scale,
                              out.zero_point, lo, hi));
  }
  return sum;
}

Codes globalAveragePool(const Codes& in, int64_t n) {
  // The pooling window covers the whole plane, so each channel ends up 1x1. No requantisation
  // happens, so the result keeps the input's scale and zero point.
  return {in.c, 1, 1, averagePool8(in.v, {n, in.c, in.h, in.w, in.h, in.w, 1, 1})};
}

}  // namespace nolkref
