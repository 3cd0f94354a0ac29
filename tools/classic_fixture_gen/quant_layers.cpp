/*
 * Quantisation helpers for the 8-bit fixture nets. They cover range-based activation parameters,
 * quantisation of a folded convolution's kernel and bias, packing of those codes as 8-bit weights
 * in blocks of 8, and tagging model layers with output parameters. rangeOf feeds quantiseConv,
 * whose QuantConv appendQuantWeights packs.
 */
#include "tools/classic_fixture_gen/quant_layers.h"

#include <algorithm>

#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/conv_weights.h"

namespace nolkfixture {

namespace {

constexpr int kBlock = 8;

int32_t toCode(double value, double scale, int32_t zero_point, int32_t lo, int32_t hi) {
  // Rounds to nearest, adds the zero point and clamps to [lo, hi]. For example, 0.5 at scale 0.01
  // with zero point -128 gives 50 - 128 = -78.
  const double q = std::round(value / scale) + zero_point;
  return static_cast<int32_t>(std::min(std::max(q, static_cast<double>(lo)), static_cast<double>(hi)));
}

template <class T>
std::vector<uint8_t> codeBytes(const std::vector<int32_t>& codes) {
  // Each code is narrowed to T, and toCode has already clamped the codes into T's range.
  std::vector<T> typed(codes.begin(), codes.end());
  return nolktest::bytesOf(typed);
}

}  // namespace

int32_t lowestCode(bool is_signed) { return is_signed ? -128 : 0; }

QuantParams rangeOf(const std::vector<double>& values, bool is_signed, double margin, double limit) {
  // lo and hi start at 0, so the range always contains zero. Empty values give scale 1, with the
  // lowest code as zero point.
  double lo = 0, hi = 0;
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // margin widens both ends, then limit clips them.
  lo = std::max(lo * margin, -limit);
  hi = std::min(hi * margin, limit);
  QuantParams q;
  q.scale = hi > lo ? static_cast<float>((hi - lo) / 255.0) : 1.0f;
  // Example: signed values in [-1, 3] give scale 4 / 255, about 0.0157. Then 1 / 0.0157 = 63.75
  // rounds to 64, and adding -128 makes the zero point -64, the code for 0.0.
  q.zero_point = toCode(-lo, q.scale, lowestCode(is_signed), lowestCode(is_signed), lowestCode(is_signed) + 255);
  return q;
}

QuantConv quantiseConv(const ConvWeights& w, float input_scale, const QuantParams& output, bool is_signed) {
  QuantConv q;
  q.o = w.o;
  q.i = w.i;
  q.kh = w.kh;
  q.kw = w.kw;
  q.output = output;
  const size_t taps = static_cast<size_t>(w.i) * w.kh * w.kw;
  if (is_signed) {
    for (int o = 0; o < w.o; ++o) {
      float largest = 0;
      for (size_t k = 0; k < taps; ++k) largest = std::max(largest, std::abs(w.kernel[o * taps + k]));
      // Each output channel gets a symmetric scale of its largest magnitude over 127, and an
      // all-zero channel gets scale 1.
      q.weight_scales.push_back(largest > 0 ? largest / 127.0f : 1.0f);
    }
  } else {
    // Unsigned kernels share one per-tensor scale and zero point taken from the whole kernel's
    // range.
    const std::vector<double> all(w.kernel.begin(), w.kernel.end());
    const QuantParams range = rangeOf(all, false);
    q.weight_scales = {range.scale};
    q.weight_zero_point = range.zero_point;
  }
  // Signed codes stop at -127, which keeps them symmetric around zero.
  const int32_t lo = is_signed ? -127 : 0, hi = is_signed ? 127 : 255;
  for (size_t k = 0; k < w.kernel.size(); ++k) {
    // In OIHW order, k / taps is value k's output channel. A largest weight of 0.254 gives scale
    // 0.002, so a weight of 0.1 becomes 50 plus weight_zero_point.
    const float scale = q.weight_scales[is_signed ? k / taps : 0];
    q.kernel.push_back(toCode(w.kernel[k], scale, q.weight_zero_point, lo, hi));
  }
  for (int o = 0; o < w.o; ++o) {
    const double scale = static_cast<double>(input_scale) * q.weight_scales[is_signed ? o : 0];
    // The int32 bias uses scale input_scale * weight scale and zero point 0. Input scale 0.02 and
    // weight scale 0.002 give 4e-5, so a bias of 0.01 becomes 250.
    q.bias.push_back(static_cast<int32_t>(std::round(w.bias[o] / scale)));
  }
  return q;
}

// Spare lanes of the depthwise kernel hold the weight zero point; the convolution creators set those
// of their own copies.
void appendQuantWeights(std::vector<nolktest::ClassicWeight>& weights, const QuantConv& q, bool depthwise,
                        bool is_signed) {
  nolktest::ClassicWeight kernel;
  std::vector<int32_t> packed;
  if (depthwise) {
    kernel.dims = {1, q.o, q.kh, q.kw};
    packed = nolktest::toBlocked(q.kernel, {1, q.o, q.kh, q.kw}, kBlock, q.weight_zero_point);
  } else {
    kernel.dims = {q.o, q.i, q.kh, q.kw};
    packed = nolktest::packConvWeights(q.kernel, q.o, q.i, q.kh, q.kw, kBlock);
  }
  kernel.bytes = is_signed ? codeBytes<int8_t>(packed) : codeBytes<uint8_t>(packed);
  kernel.data_type = is_signed ? 1 : 5;
  kernel.has_quant = true;
  kernel.quant.scale = q.weight_scales;
  // The zero point is repeated once per scale: once per output channel when signed, and once
  // overall when unsigned.
  kernel.quant.zero_point.assign(q.weight_scales.size(), q.weight_zero_point);
  weights.push_back(kernel);

  nolktest::ClassicWeight bias;
  bias.dims = {q.o};
  std::vector<int32_t> values = q.bias;
  // The bias is padded with zeros to blocks of 8, so 102 channels become 104.
  values.resize(static_cast<size_t>((q.o + kBlock - 1) / kBlock * kBlock), 0);
  bias.bytes = nolktest::bytesOf(values);
  bias.data_type = 3;  // int32
  weights.push_back(bias);
}

void setOutputQuant(nolktest::ClassicModel& model, const std::string& name, const QuantParams& q) {
  for (nolktest::ClassicLayer& layer : model.layers) {
    // Every layer with this name is tagged; an unknown name leaves the model as it is.
    if (layer.name != name) continue;
    layer.quant.scale = {q.scale};
    layer.quant.zero_point = {q.zero_point};
  }
}

}  // namespace nolkfixture
