/*
 * Calibrates the tiny classifier, quantises it to int8 or uint8 and packs it into the NC8HW8 lite
 * model. quantiseTinyCnn runs the double reference on a fixed pseudo-random batch, takes each
 * feature map's scale and zero point from its range, and quantises each convolution against its
 * input's scale. tinyCnnQuantModel appends the weights in the order tinyCnnModel indexes them,
 * then attaches each layer's output quantisation by name.
 */
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"

#include <algorithm>
#include <cmath>

#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tools/classic_fixture_gen/tiny_cnn_reference.h"

namespace nolkfixture {

namespace {

constexpr int kBlock = 8;
constexpr int kCalibrationImages = 4;
// Activation ranges grow by this factor beyond what the calibration batch reached, so other images
// rarely saturate.
constexpr double kMargin = 1.25;

// The fixed calibration batch: values spread over [-1, 1] like the images the net is run on.
std::vector<float> calibrationImages() {
  std::vector<float> v(static_cast<size_t>(kCalibrationImages) * TinyCnn::kInputChannels * TinyCnn::kInputSize *
                       TinyCnn::kInputSize);
  uint32_t state = 0x5eed8b17u;
  for (float& f : v) {
    // A linear congruential step; the top 24 bits over 2^23, minus 1, spread each value over [-1,
    // 1).
    state = state * 1664525u + 1013904223u;
    f = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

int32_t lowest(bool is_signed) { return is_signed ? -128 : 0; }

int32_t toCode(double value, double scale, int32_t zero_point, int32_t lo, int32_t hi) {
  // Rounds, then saturates to [lo, hi]: value 0.3, scale 0.1, zero point -128 gives 3 - 128 =
  // -125.
  const double q = std::round(value / scale) + zero_point;
  return static_cast<int32_t>(std::min(std::max(q, static_cast<double>(lo)), static_cast<double>(hi)));
}

// The quantisation spanning the values' range widened to hold 0 (so a zero pad and a ReLU floor are
// exact), then by `margin` on each side that is not 0, up to `limit`.
QuantParams rangeOf(const std::vector<double>& values, bool is_signed, double margin = 1.0, double limit = HUGE_VAL) {
  double lo = 0, hi = 0;
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // lo and hi start at 0, so the range always holds 0. Margin pushes each end away from 0 and
  // limit clips it: a ReLU6 map reaching 5.2 widens to 6.5, then is clipped to 6.
  lo = std::max(lo * margin, -limit);
  hi = std::min(hi * margin, limit);
  QuantParams q;
  // An empty or all-zero range keeps scale 1. Otherwise 256 codes span lo to hi: range [-1, 3]
  // gives scale 4/255 and zero point round(63.75) = 64 for uint8, 64 - 128 = -64 for int8.
  q.scale = hi > lo ? static_cast<float>((hi - lo) / 255.0) : 1.0f;
  q.zero_point = toCode(-lo, q.scale, lowest(is_signed), lowest(is_signed), lowest(is_signed) + 255);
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
      // The channel's largest magnitude maps to code 127, e.g. 0.254 gives scale 0.002; a channel
      // of zeros keeps scale 1.
      for (size_t k = 0; k < taps; ++k) largest = std::max(largest, std::abs(w.kernel[o * taps + k]));
      q.weight_scales.push_back(largest > 0 ? largest / 127.0f : 1.0f);
    }
  } else {
    const std::vector<double> all(w.kernel.begin(), w.kernel.end());
    const QuantParams range = rangeOf(all, false);
    q.weight_scales = {range.scale};
    q.weight_zero_point = range.zero_point;
  }
  // Signed codes stop at -127, so the range is symmetric about the zero weight zero point.
  const int32_t lo = is_signed ? -127 : 0, hi = is_signed ? 127 : 255;
  for (size_t k = 0; k < w.kernel.size(); ++k) {
    const float scale = q.weight_scales[is_signed ? k / taps : 0];
    q.kernel.push_back(toCode(w.kernel[k], scale, q.weight_zero_point, lo, hi));
  }
  for (int o = 0; o < w.o; ++o) {
    // Bias codes take the accumulator's scale, input scale times weight scale, with no zero point:
    // bias 0.05 with scales 0.02 and 0.01 gives 250.
    const double scale = static_cast<double>(input_scale) * q.weight_scales[is_signed ? o : 0];
    q.bias.push_back(static_cast<int32_t>(std::round(w.bias[o] / scale)));
  }
  return q;
}

template <class T>
std::vector<uint8_t> codeBytes(const std::vector<int32_t>& codes) {
  std::vector<T> typed(codes.begin(), codes.end());
  return nolktest::bytesOf(typed);
}

// The kernel and the bias of one layer. Spare lanes of the depthwise kernel hold the weight zero point;
// the convolution creators set those of their own copies.
void appendWeights(std::vector<nolktest::ClassicWeight>& weights, const QuantConv& q, bool depthwise, bool is_signed) {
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
  kernel.quant.zero_point.assign(q.weight_scales.size(), q.weight_zero_point);
  weights.push_back(kernel);

  nolktest::ClassicWeight bias;
  bias.dims = {q.o};
  std::vector<int32_t> values = q.bias;
  // Bias is padded to whole blocks of 8: 12 to 16, 20 to 24, 10 to 16.
  values.resize(static_cast<size_t>((q.o + kBlock - 1) / kBlock * kBlock), 0);
  bias.bytes = nolktest::bytesOf(values);
  bias.data_type = 3;  // int32
  weights.push_back(bias);
}

}  // namespace

TinyCnnQuant quantiseTinyCnn(const TinyCnn& net, bool is_signed) {
  const std::vector<float> images = calibrationImages();
  const nolkref::TinyCnnOutputs a = nolkref::tinyCnnReference(net, images, kCalibrationImages);
  TinyCnnQuant q;
  q.is_signed = is_signed;
  q.data = rangeOf(std::vector<double>(images.begin(), images.end()), is_signed);
  // The activations' ranges: ReLU6 layers end at 6 at most.
  auto range = [is_signed](const std::vector<double>& v, double limit = HUGE_VAL) {
    return rangeOf(v, is_signed, kMargin, limit);
  };
  // Each layer's bias scale needs the output scale of the layer before it, so these calls must
  // stay in net order; conv1 reads the image scale.
  q.conv1 = quantiseConv(net.conv1, q.data.scale, range(a.conv1, 6.0), is_signed);
  q.dw = quantiseConv(net.dw, q.conv1.output.scale, range(a.dw), is_signed);
  q.expand = quantiseConv(net.expand, q.dw.output.scale, range(a.expand, 6.0), is_signed);
  q.project = quantiseConv(net.project, q.expand.output.scale, range(a.project), is_signed);
  // The add's range also serves the pooled map and gives the logits' input scale, since an average
  // never leaves its inputs' range.
  q.add = range(a.add);
  q.logits = quantiseConv(net.logits, q.add.scale, range(a.logits), is_signed);
  // Softmax outputs lie in [0, 1], so 256 steps of 1/256 from the lowest code cover them.
  q.prob = {1.0f / 256.0f, lowest(is_signed)};
  return q;
}

nolktest::ClassicModel tinyCnnQuantModel(const TinyCnnQuant& q, int max_batch) {
  std::vector<nolktest::ClassicWeight> weights;
  for (const QuantConv* conv : {&q.conv1, &q.dw, &q.expand, &q.project, &q.logits}) {
    appendWeights(weights, *conv, conv == &q.dw, q.is_signed);
  }
  nolktest::ClassicModel model = tinyCnnModel(std::move(weights), max_batch);
  model.quantised(q.is_signed ? 1 : 5, q.data.scale, q.data.zero_point);
  const std::pair<const char*, QuantParams> outputs[] = {
      {"conv1", q.conv1.output}, {"dw", q.dw.output}, {"expand", q.expand.output}, {"project", q.project.output},
      {"add", q.add},            {"pool", q.add},     {"logits", q.logits.output}, {"prob", q.prob}};
  // Layers absent from the list, such as data, are left as they are.
  for (nolktest::ClassicLayer& layer : model.layers) {
    for (const auto& [name, params] : outputs) {
      if (layer.name != name) continue;
      layer.quant.scale = {params.scale};
      layer.quant.zero_point = {params.zero_point};
    }
  }
  return model;
}

}  // namespace nolkfixture
