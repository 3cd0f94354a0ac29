// Conv2d int8 and uint8 (op 1) through real lite models, the frame both tests share: a case, its
// one-layer model (int8: per-channel weight scales, weight zero point 0; uint8: per-tensor scales with
// a weight zero point), raw blocks in and out, every output byte compared with the int64 reference
// convolution and the padding lanes of the last output block with the output zero point.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "base/utils/cpu_features.h"
#include "reference/quant_conv_reference.h"
#include "reference/quant_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "conv_test_kit.h"
#include "tests/support/classic_fixture/quant_conv_model.h"
#include "tests/support/log_capture.h"

namespace nolktest {

// Per type: lite code, default zero points and output scale, the bias range, the leaf's log lines.
template <class T>
struct Conv2dQuant;
template <>
struct Conv2dQuant<int8_t> {
  static constexpr uint8_t kLite = 1;
  static constexpr int32_t zi = -3, zw = 0, zo = 5;
  static constexpr float kOutputScale = 0.4f;
  static constexpr int32_t kBiasSpan = 2000;
  static constexpr const char* kGeneralLog = "convInt8ForNC8HW8 NC8HW8 forward";
  static constexpr const char* kBeginLog = "Conv2dCPUINT8::forward begin";
  static std::vector<float> weightScales(int o) {
    std::vector<float> s;
    for (int c = 0; c < o; ++c) s.push_back(0.002f * static_cast<float>(1 + c % 5) + 0.0003f * static_cast<float>(c));
    return s;
  }
};
template <>
struct Conv2dQuant<uint8_t> {
  static constexpr uint8_t kLite = 5;
  static constexpr int32_t zi = 131, zw = 119, zo = 77;
  static constexpr float kOutputScale = 0.3f;
  static constexpr int32_t kBiasSpan = 20000;
  static constexpr const char* kGeneralLog = "convQuantizedForNC8HW8 NC8HW8 forward";
  static constexpr const char* kBeginLog = "Conv2dCPUUINT8::forward begin";
  static std::vector<float> weightScales(int) { return {0.004f}; }
};

constexpr float kConv2dInputScale = 0.05f;

template <class T>
struct Conv2dCase {
  const char* name;
  int c, h, w, o, kh, kw;
  int sh = 1, sw = 1, dh = 1, dw = 1;
  std::array<int, 4> pads = {0, 0, 0, 0};  // top, right, bottom, left
  int threads = 1;
  std::vector<int> batches = {1};
  const char* road = Conv2dQuant<T>::kGeneralLog;  // the log line of the road taken
  int32_t zi = Conv2dQuant<T>::zi, zw = Conv2dQuant<T>::zw, zo = Conv2dQuant<T>::zo;
  bool bias = true;
  std::optional<T> fill = std::nullopt;  // every input and weight byte
  uint8_t data_format = 3;               // lite code: 3 NC8HW8, 0 NCHW
  int kernel_channels = 0;               // the kernel's dim 1 when it differs from c (fully connected)
  float output_scale = Conv2dQuant<T>::kOutputScale;  // smaller: ratios of 0.5 and more, shifts of 0 or below
};

template <class T>
Conv2dCase<T> general(const char* name, int c, int h, int w, int o, int k, int stride, int dilation,
                      std::array<int, 4> pads, int threads) {
  Conv2dCase<T> s{name, c, h, w, o, k, k};
  s.sh = s.sw = stride;
  s.dh = s.dw = dilation;
  s.pads = pads;
  s.threads = threads;
  return s;
}

// The fill, else random bytes.
template <class T>
std::vector<T> conv2dBytes(size_t n, uint32_t seed, std::optional<T> fill) {
  return fill ? std::vector<T>(n, *fill) : quantBytes<T>(n, seed);
}

template <class T>
std::vector<int32_t> conv2dBias(int o) {
  const int32_t span = Conv2dQuant<T>::kBiasSpan;
  std::vector<int32_t> b;
  for (int c = 0; c < o; ++c) b.push_back((c * 7919) % (2 * span + 1) - span);
  return b;
}

template <class T>
int kernelChannels(const Conv2dCase<T>& s) {
  return s.kernel_channels != 0 ? s.kernel_channels : s.c;
}

template <class T>
std::vector<T> naturalWeights(const Conv2dCase<T>& s) {
  return conv2dBytes<T>(static_cast<size_t>(s.o) * kernelChannels(s) * s.kh * s.kw, 7, s.fill);
}

template <class T>
ClassicModel conv2dModel(const Conv2dCase<T>& s, const std::vector<int32_t>& output) {
  QuantConvLayer l;
  l.op_type = kConv2d;
  l.c = s.c, l.h = s.h, l.w = s.w;
  l.sh = s.sh, l.sw = s.sw, l.dh = s.dh, l.dw = s.dw;
  l.pads = s.pads;
  l.lite_type = Conv2dQuant<T>::kLite;
  l.input_scale = kConv2dInputScale, l.input_zero_point = s.zi;
  l.output_scale = s.output_scale, l.output_zero_point = s.zo;
  l.data_format = s.data_format;
  l.max_batch = *std::max_element(s.batches.begin(), s.batches.end());
  const int kc = kernelChannels(s);
  ClassicWeight kernel;
  kernel.dims = {s.o, kc, s.kh, s.kw};
  kernel.bytes = bytesOf(packConvWeights(naturalWeights(s), s.o, kc, s.kh, s.kw, s.data_format == 3 ? 8 : 1));
  kernel.quant.scale = Conv2dQuant<T>::weightScales(s.o);
  kernel.quant.zero_point = std::vector<int32_t>(kernel.quant.scale.size(), s.zw);
  return quantConvModel(l, output, kernel, s.bias ? conv2dBias<T>(s.o) : std::vector<int32_t>{});
}

// The engine's requantisation: input scale * weight scale in float, over the output scale.
template <class T>
nolkref::ConvQuant conv2dReferenceQuant(const Conv2dCase<T>& s) {
  nolkref::ConvQuant q;
  q.input_zero_point = s.zi;
  q.weight_zero_point = s.zw;
  q.output_zero_point = s.zo;
  q.lo = std::numeric_limits<T>::min();
  q.hi = std::numeric_limits<T>::max();
  for (float ws : Conv2dQuant<T>::weightScales(s.o)) {
    const double real = static_cast<double>(kConv2dInputScale * ws) / static_cast<double>(s.output_scale);
    const nolkref::Multiplier m = nolkref::quantizeMultiplier(real);
    q.multipliers.push_back(m.multiplier);
    q.shifts.push_back(-m.exponent);
  }
  if (s.bias) {
    for (int32_t b : conv2dBias<T>(s.o)) q.bias.push_back(b);
  }
  return q;
}

inline int conv2dOutputSize(int in, int k, int stride, int dilation, int before, int after) {
  return (in + before + after - (k - 1) * dilation - 1) / stride + 1;
}

// The general road in both types: padding (top and left only, wholly around one pixel, far beyond the
// kernel so that windows clip instead of reading a padded copy), strides, dilation, padding lanes, no
// pads, a missing bias, batches 1 -> 2 -> 1.
template <class T>
std::vector<Conv2dCase<T>> generalRoadCases() {
  std::vector<Conv2dCase<T>> cases = {
      general<T>("3x3 pad 1, C 3 (padding lanes), Co 5", 3, 7, 7, 5, 3, 1, 1, {1, 1, 1, 1}, 1),
      general<T>("3x3 s2 dilation 2, pads top and left only, C 13, Co 20", 13, 11, 9, 20, 3, 2, 2, {2, 0, 0, 1}, 4),
      general<T>("5x5 on one pixel: windows in the padding", 4, 1, 1, 7, 5, 1, 1, {3, 3, 3, 3}, 1),
      general<T>("3x3 no pads, C 16, Co 9, no bias", 16, 6, 5, 9, 3, 1, 1, {0, 0, 0, 0}, 4),
      general<T>("3x3 pads 9 and 8: no padded copy, windows clipped", 5, 5, 6, 4, 3, 1, 1, {9, 8, 9, 8}, 4),
  };
  cases[0].batches = {1, 2, 1};
  cases[3].bias = false;
  return cases;
}

// 1x1 kernels in both types: the row road (`rows_log`) for single pixels (P <= 2T), pairs split by
// blocks (Co > P) and pairs split by pixels (odd input blocks, batches 1 -> 2 -> 1), all on 4 threads;
// a stride or pads send a 1x1 kernel to the general road.
template <class T>
std::vector<Conv2dCase<T>> oneByOneCases(const char* rows_log) {
  std::vector<Conv2dCase<T>> cases = {
      {"rows, single pixels (P <= 2T)", 24, 1, 3, 17, 1, 1},
      {"rows, pairs split by blocks (Co > P)", 8, 3, 5, 40, 1, 1},
      {"rows, pairs split by pixels, odd CB", 13, 7, 9, 20, 1, 1},
      {"stride 2: general road", 16, 9, 7, 12, 1, 1},
      {"pads: general road", 5, 4, 4, 3, 1, 1},
  };
  for (int i = 0; i < 3; ++i) {
    cases[i].road = rows_log;
    cases[i].threads = 4;
  }
  cases[2].batches = {1, 2, 1};
  cases[3].sh = cases[3].sw = 2;
  cases[3].threads = 4;
  cases[4].pads = {1, 0, 0, 1};
  return cases;
}

// Inputs of at most 4 channels (the stems of image nets) on the general road, by tiles of their real
// taps: 3x3 and 7x7 stride 2 stems on odd sizes, 1, 2 and 4 channels, pads on some sides only, dilation,
// 1x1 with a stride, windows wholly in the padding, partial last tiles, 1 and 4 threads, batches.
template <class T>
std::vector<Conv2dCase<T>> thinInputCases() {
  std::vector<Conv2dCase<T>> cases = {
      general<T>("stem 3x3 s2 pad 1, C 3, 17x15, Co 20", 3, 17, 15, 20, 3, 2, 1, {1, 1, 1, 1}, 4),
      general<T>("stem 7x7 s2 pad 3, C 3, 19x21, Co 8", 3, 19, 21, 8, 7, 2, 1, {3, 3, 3, 3}, 1),
      general<T>("C 1, 5x5 dilation 2, pads top and left", 1, 13, 11, 9, 5, 1, 2, {2, 0, 1, 3}, 4),
      general<T>("C 4, 3x3 no pads, Co 12", 4, 7, 9, 12, 3, 1, 1, {0, 0, 0, 0}, 1),
      general<T>("C 2, 1x1 stride 2", 2, 9, 9, 5, 1, 2, 1, {0, 0, 0, 0}, 4),
      general<T>("C 3, 3x3 on 2x1 with pads 4: windows in the padding", 3, 2, 1, 6, 3, 1, 1, {4, 4, 4, 4}, 1),
      general<T>("stem 3x3 s2, shifts of 0 and below", 3, 9, 10, 16, 3, 2, 1, {0, 1, 1, 0}, 4),
  };
  cases[0].batches = {1, 2, 1};
  cases[1].bias = false;
  cases[1].batches = {2};
  cases[6].output_scale = 0.0005f;
  return cases;
}

// Runs every batch of the case; `last_raw`, when given, receives the raw output blocks of the last run.
template <class T>
void expectConv(const Conv2dCase<T>& s, bool dot, std::vector<T>* last_raw = nullptr) {
  SCOPED_TRACE(std::string(s.name) + (dot ? ", dot product" : ", plain kernels"));
  const bool fc = s.kernel_channels != 0;
  const int oh = fc ? 1 : conv2dOutputSize(s.h, s.kh, s.sh, s.dh, s.pads[0], s.pads[2]);
  const int ow = fc ? 1 : conv2dOutputSize(s.w, s.kw, s.sw, s.dw, s.pads[3], s.pads[1]);
  const int block = s.data_format == 3 ? 8 : 1;
  LogCapture log;
  ClassicOpHarness h(conv2dModel(s, {1, s.o, oh, ow}), {s.threads, dot});
  ASSERT_EQ(h.status(), 0) << log.dump();
  // The reference sees the flattened case as the kernel over the whole image.
  nolkref::ConvGeometry g{0, s.c, s.h, s.w, s.o, fc ? s.h : s.kh, fc ? s.w : s.kw, oh, ow, s.sh, s.sw, s.pads[0],
                          s.pads[3], s.dh, s.dw, 1};
  std::vector<int64_t> weights;
  for (T v : naturalWeights(s)) weights.push_back(v);
  for (size_t run = 0; run < s.batches.size(); ++run) {
    const int n = s.batches[run];
    SCOPED_TRACE(testing::Message() << "batch " << n << " (run " << run << ")");
    const std::vector<int> in_dims = {n, s.c, s.h, s.w}, out_dims = {n, s.o, oh, ow};
    const std::vector<T> input =
        conv2dBytes<T>(static_cast<size_t>(n) * s.c * s.h * s.w, 100 + static_cast<uint32_t>(run), s.fill);
    ASSERT_TRUE(h.setInput("data", in_dims, toBlocked(input, in_dims, block)));
    ASSERT_TRUE(h.forward()) << log.dump();
    EXPECT_TRUE(log.contains(s.road)) << log.dump();  // since the previous run: set-up, resize, forward
    log.clear();
    ASSERT_EQ(h.feature("conv")->dims_, out_dims);
    const std::vector<T> raw = h.output<T>("conv");
    if (last_raw != nullptr) *last_raw = raw;
    g.N = n;
    const std::vector<int64_t> in64(input.begin(), input.end());
    const std::vector<int64_t> want = nolkref::conv2d(in64, weights, g, conv2dReferenceQuant(s));
    const std::vector<T> got = fromBlocked(raw, out_dims, block);
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      if (got[i] != want[i]) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << int{got[i]} << ", want " << want[i];
      }
    }
    // Padding lanes of the last block: the output zero point.
    EXPECT_EQ(raw, toBlocked(got, out_dims, block, static_cast<T>(s.zo)));
    EXPECT_TRUE(h.guardIntact("conv"));
  }
}

template <class T>
void expectConvBothWays(const Conv2dCase<T>& s) {
  if (nolkllm::cpuHasDotProd()) expectConv(s, true);
  expectConv(s, false);
}

// A caffe 1x1 convolution whose kernel takes all C * H * W values of an image: each image flattened into
// one row (NC8HW8), or read in order (NCHW).
template <class T>
void expectFlattenedFullyConnected() {
  Conv2dCase<T> s{"flattened", 5, 3, 3, 7, 1, 1};
  s.kernel_channels = 45;
  s.road = "is fully_connected!";
  s.threads = 4;
  s.batches = {1, 2, 1};
  expectConvBothWays(s);
  s.data_format = 0;
  s.road = Conv2dQuant<T>::kBeginLog;
  expectConv(s, false);
}

// NCHW data: the scalar road, strides 2 x 1 and dilation honoured.
template <class T>
void expectNchwReference() {
  Conv2dCase<T> s = general<T>("3x3 s2x1 dilation 2 pad 1", 3, 9, 7, 5, 3, 1, 2, {1, 1, 1, 1}, 1);
  s.sh = 2;
  s.data_format = 0;
  s.road = Conv2dQuant<T>::kBeginLog;
  s.batches = {1, 2};
  expectConv(s, false);
}

// A model the leaf must refuse at creation, with its message.
struct Conv2dRefusal {
  const char* name;
  void (*mangle)(ClassicModel&);
  const char* message;
};

template <class T>
void expectRefused(const Conv2dRefusal& c) {
  SCOPED_TRACE(c.name);
  const Conv2dCase<T> s = general<T>("3x3", 5, 7, 7, 7, 3, 1, 1, {1, 1, 1, 1}, 1);
  ClassicModel model = conv2dModel(s, {1, 7, 7, 7});
  c.mangle(model);
  LogCapture log;
  ClassicOpHarness h(std::move(model));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count(c.message), 1) << log.dump();
}

class Conv2d8BitTest : public ConvOpTest {
 protected:
  void SetUp() override {
    ConvOpTest::SetUp();
    *nolkllm::getLogLevel() = 1;  // the roads are seen through their debug lines
  }
};

}  // namespace nolktest
