// Depthwise int8 and uint8 (op 4) through real lite models: NC8HW8 (and NCHW) nets, raw blocks in and
// out, every output byte of every image compared with the int64 reference convolution with groups = C
// (int8: per-channel weight scales; uint8: per-tensor scales and zero points for input, weights and
// output), padding lanes of the last block holding the output zero point. Each case runs for both types:
// the 3x3 tiles at horizontal stride 1 and 2 (rows of 4k + r pixels, in place or over padded copies, tiny
// planes; vertical strides 1 to 4 and vertical dilation 2 under either), the general path (5x5, strides,
// asymmetric and large pads, dilation), zero points at both ends of the type, batches and 1 and 4
// threads. The 4-pixel tiles give the bytes of the single-pixel path, and what the leaves read is
// checked at creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/quant8/depthwise_8bit.h"
#include "reference/quant_conv_reference.h"
#include "reference/quant_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/quant_conv_model.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;
using nolktest::quantBytes;

constexpr int kDepthwiseOp = 4;
constexpr uint8_t kDwLiteInt8 = 1, kDwLiteUInt8 = 5, kDwLiteInt32 = 3;
constexpr float kInputScale = 0.05f, kWeightScale = 0.004f, kOutputScale = 0.1f;

struct DwCase {
  const char* name;
  int c, h, w, kh, kw;
  int sh = 1, sw = 1, dh = 1, dw = 1;
  std::array<int, 4> pads = {0, 0, 0, 0};  // top, right, bottom, left
  int threads = 1;
  std::vector<int> batches = {2};
  bool bias = true;
  uint8_t data_format = 3;  // lite code: 3 NC8HW8, 0 NCHW
  int zero_points = 0;      // 0: the type's usual ones (Quant); 1, 2: both ends of the type
};

// Zero points per type: input, weights (uint8 only), output.
template <class T>
struct Quant;
template <>
struct Quant<int8_t> {
  static constexpr uint8_t kLite = kDwLiteInt8;
  static constexpr int32_t zi = -3, zw = 0, zo = 5;
  static constexpr const char* kBegin = "DepthwiseCPUINT8::forward begin ";
};
template <>
struct Quant<uint8_t> {
  static constexpr uint8_t kLite = kDwLiteUInt8;
  static constexpr int32_t zi = 131, zw = 119, zo = 77;
  static constexpr const char* kBegin = "DepthwiseCPUUINT8::forward begin ";
};

struct ZeroPoints {
  int32_t zi, zw, zo;
};

// Input, weight and output zero points of a case: set 1 puts the input's at the type's low end and the
// output's at the high end, set 2 the reverse (uint8 weights at the other end).
template <class T>
ZeroPoints zeroPoints(int set) {
  constexpr int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  constexpr bool u8 = !std::is_signed<T>::value;
  if (set == 1) return {lo, u8 ? hi : 0, hi};
  if (set == 2) return {hi, u8 ? lo : 0, lo};
  return {Quant<T>::zi, Quant<T>::zw, Quant<T>::zo};
}

std::vector<float> channelScales(int c) {
  std::vector<float> s;
  for (int i = 0; i < c; ++i) s.push_back(0.002f * static_cast<float>(1 + i % 5) + 0.0003f * static_cast<float>(i));
  return s;
}

std::vector<int32_t> biasValues(int c) {
  std::vector<int32_t> b;
  for (int i = 0; i < c; ++i) b.push_back((i * 7919) % 4001 - 2000);
  return b;
}

template <class T>
std::vector<T> naturalWeights(const DwCase& s) {
  return quantBytes<T>(static_cast<size_t>(s.c) * s.kh * s.kw, 7);
}

template <class T>
ClassicModel depthwiseModel(const DwCase& s, const std::vector<int32_t>& output) {
  nolktest::QuantConvLayer l;
  l.op_type = kDepthwiseOp;
  l.c = s.c, l.h = s.h, l.w = s.w;
  l.sh = s.sh, l.sw = s.sw, l.dh = s.dh, l.dw = s.dw;
  l.pads = s.pads;
  l.lite_type = Quant<T>::kLite;
  const ZeroPoints z = zeroPoints<T>(s.zero_points);
  l.input_scale = kInputScale, l.input_zero_point = z.zi;
  l.output_scale = kOutputScale, l.output_zero_point = z.zo;
  l.data_format = s.data_format;
  l.max_batch = *std::max_element(s.batches.begin(), s.batches.end());
  nolktest::ClassicWeight kernel;
  kernel.dims = {1, s.c, s.kh, s.kw};
  kernel.bytes = nolktest::bytesOf(nolktest::toBlocked(naturalWeights<T>(s), kernel.dims, s.data_format == 3 ? 8 : 1));
  if (std::is_signed<T>::value) {
    kernel.quant.scale = channelScales(s.c);
    kernel.quant.zero_point = std::vector<int32_t>(static_cast<size_t>(s.c), 0);
  } else {
    kernel.quant.scale = {kWeightScale};
    kernel.quant.zero_point = {z.zw};
  }
  // The bias is stored at blocked extent; the entries past C are junk the leaves must not use.
  return nolktest::quantConvModel(l, output, kernel, s.bias ? biasValues(s.c) : std::vector<int32_t>{}, 999999);
}

// The engine's requantisation: input scale * weight scale in float, over the output scale.
template <class T>
nolkref::ConvQuant referenceQuant(const DwCase& s) {
  nolkref::ConvQuant q;
  const ZeroPoints z = zeroPoints<T>(s.zero_points);
  q.input_zero_point = z.zi;
  q.weight_zero_point = z.zw;
  q.output_zero_point = z.zo;
  q.lo = std::numeric_limits<T>::min();
  q.hi = std::numeric_limits<T>::max();
  const std::vector<float> scales = std::is_signed<T>::value ? channelScales(s.c) : std::vector<float>{kWeightScale};
  for (float ws : scales) {
    const double real = static_cast<double>(kInputScale * ws) / static_cast<double>(kOutputScale);
    const nolkref::Multiplier m = nolkref::quantizeMultiplier(real);
    q.multipliers.push_back(m.multiplier);
    q.shifts.push_back(-m.exponent);
  }
  if (s.bias) {
    for (int32_t b : biasValues(s.c)) q.bias.push_back(b);
  }
  return q;
}

int outputSize(int in, int k, int stride, int dilation, int before, int after) {
  return (in + before + after - (k - 1) * dilation - 1) / stride + 1;
}

template <class T>
void expectDepthwise(const DwCase& s) {
  SCOPED_TRACE(std::string(s.name) + (std::is_signed<T>::value ? ", int8" : ", uint8") + ", threads " +
               std::to_string(s.threads));
  const int oh = outputSize(s.h, s.kh, s.sh, s.dh, s.pads[0], s.pads[2]);
  const int ow = outputSize(s.w, s.kw, s.sw, s.dw, s.pads[3], s.pads[1]);
  const int block = s.data_format == 3 ? 8 : 1;
  nolktest::LogCapture log;
  ClassicOpHarness h(depthwiseModel<T>(s, {1, s.c, oh, ow}), {s.threads, true});
  ASSERT_EQ(h.status(), 0) << log.dump();
  const nolkref::ConvGeometry g0{0,    s.c,  s.h,       s.w,       s.c,  s.kh, s.kw, oh,
                                 ow,   s.sh, s.sw,      s.pads[0], s.pads[3], s.dh, s.dw, s.c};
  std::vector<int64_t> weights;
  for (T v : naturalWeights<T>(s)) weights.push_back(v);
  for (size_t run = 0; run < s.batches.size(); ++run) {
    const int n = s.batches[run];
    SCOPED_TRACE(testing::Message() << "batch " << n << " (run " << run << ")");
    const std::vector<int> in_dims = {n, s.c, s.h, s.w}, out_dims = {n, s.c, oh, ow};
    const std::vector<T> input =
        quantBytes<T>(static_cast<size_t>(n) * s.c * s.h * s.w, 100 + static_cast<uint32_t>(run));
    ASSERT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(input, in_dims, block, static_cast<T>(0x5A))));
    ASSERT_TRUE(h.forward()) << log.dump();
    EXPECT_TRUE(log.contains(Quant<T>::kBegin)) << log.dump();
    log.clear();
    ASSERT_EQ(h.feature("dw")->dims_, out_dims);
    const std::vector<T> raw = h.output<T>("dw");
    nolkref::ConvGeometry g = g0;
    g.N = n;
    const std::vector<int64_t> want =
        nolkref::conv2d(std::vector<int64_t>(input.begin(), input.end()), weights, g, referenceQuant<T>(s));
    const std::vector<T> got = nolktest::fromBlocked(raw, out_dims, block);
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      if (got[i] != want[i]) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << int{got[i]} << ", want " << want[i];
      }
    }
    EXPECT_EQ(raw, nolktest::toBlocked(got, out_dims, block, static_cast<T>(zeroPoints<T>(s.zero_points).zo)));
    EXPECT_TRUE(h.guardIntact("dw"));
  }
}

class DepthwiseCPU8Bit : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *nolkllm::getLogLevel();
    *nolkllm::getLogLevel() = 1;  // the paths are seen through their debug lines
  }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Strides and dilations {vertical, horizontal}.
DwCase dw(const char* name, int c, int h, int w, int k, std::array<int, 2> stride, std::array<int, 2> dilation,
          std::array<int, 4> pads, uint8_t data_format = 3) {
  DwCase s{name, c, h, w, k, k};
  s.sh = stride[0], s.sw = stride[1];
  s.dh = dilation[0], s.dw = dilation[1];
  s.pads = pads;
  s.data_format = data_format;
  return s;
}

DwCase dw(const char* name, int c, int h, int w, int k, int stride, int dilation, std::array<int, 4> pads) {
  return dw(name, c, h, w, k, {stride, stride}, {dilation, dilation}, pads);
}

TEST_F(DepthwiseCPU8Bit, MatchesTheReference) {
  std::vector<DwCase> cases = {
      dw("3x3 s1 pads 1, C 13: interior rows of 9 (two tiles and one alone)", 13, 6, 11, 3, 1, 1, {1, 1, 1, 1}),
      dw("3x3 s1 no pads, C 8: every pixel interior, rows of 12", 8, 5, 14, 3, 1, 1, {0, 0, 0, 0}),
      dw("3x3 s1 pads 1 on a 4-wide input: rows of 2, no tile", 16, 5, 4, 3, 1, 1, {1, 1, 1, 1}),
      dw("3x3 s1 horizontal dilation 2: the general path", 5, 8, 12, 3, 1, 2, {2, 2, 2, 2}),
      dw("3x3 s2 pads 1, C 13", 13, 9, 10, 3, 2, 1, {1, 1, 1, 1}),
      dw("5x5 s1 asymmetric pads", 6, 9, 11, 5, 1, 1, {2, 1, 0, 3}),
      dw("3x3 pads 3 on a 2x2 input: windows wholly in the padding", 4, 2, 2, 3, 1, 1, {3, 3, 3, 3}),
      dw("3x3 s2 dilation 2 pads 1", 9, 11, 11, 3, 2, 2, {1, 1, 1, 1}),
      dw("3x3 s2 pads 1, 13x11, C 21: rows of 6 (a tile and its overlapping last one)", 21, 13, 11, 3, 2, 1,
         {1, 1, 1, 1}),
      dw("3x3 s2 no pads, 9x19, C 7: rows of 9 in place", 7, 9, 19, 3, 2, 1, {0, 0, 0, 0}),
      dw("3x3 s2 pads 0, 1, 1, 0 on 6x6 (the copy pads the last row and column)", 10, 6, 6, 3, 2, 1, {0, 1, 1, 0}),
      dw("3x3 s1 pads 1 on 3x3, C 20: rows narrower than a tile", 20, 3, 3, 3, 1, 1, {1, 1, 1, 1}),
      dw("3x3 s1 pads 1 on 6x6, C 12, input at the low end, output at the high end", 12, 6, 6, 3, 1, 1,
         {1, 1, 1, 1}),
      dw("3x3 s2 pads 1, 7x9, input at the high end, output at the low end", 11, 7, 9, 3, 2, 1, {1, 1, 1, 1}),
      dw("3x3 s1 pads 1 on 1x5: one row", 3, 1, 5, 3, 1, 1, {1, 1, 1, 1}),
      // Tiles at unlike strides and vertical dilation (strides and dilations vertical x horizontal): the
      // stride-1 plane kernel and the stride-2 rows, in place and over padded copies, rows of 3 to 7.
      dw("3x3 dilation 2x1, pads 2, 0, 1, 1 on 9x7, C 13: plane over a copy, rows of 6", 13, 9, 7, 3, {1, 1},
         {2, 1}, {2, 0, 1, 1}),
      dw("3x3 dilation 2x1, no pads, 8x9, C 5: plane in place, rows of 7", 5, 8, 9, 3, {1, 1}, {2, 1},
         {0, 0, 0, 0}),
      dw("3x3 dilation 2x1, pads 1 on 6x3, C 9: rows of 3 over a copy", 9, 6, 3, 3, {1, 1}, {2, 1}, {1, 1, 1, 1}),
      dw("3x3 strides 1x2, dilation 2x1, pads 2, 1, 0, 0 on 7x6, C 10: stride-2 rows of 3", 10, 7, 6, 3, {1, 2},
         {2, 1}, {2, 1, 0, 0}),
      dw("3x3 strides 1x2, pads 1, 0, 0, 2 on 5x10, C 11: stride-2 rows of 5 over a copy", 11, 5, 10, 3, {1, 2},
         {1, 1}, {1, 0, 0, 2}),
      dw("3x3 strides 1x2, no pads, 4x11, C 8: stride-2 rows of 5 in place", 8, 4, 11, 3, {1, 2}, {1, 1},
         {0, 0, 0, 0}),
      dw("3x3 strides 3x2, pads 1, 1, 0, 0 on 10x9, C 12: stride-2 rows of 4, the copy ends before the input",
         12, 10, 9, 3, {3, 2}, {1, 1}, {1, 1, 0, 0}),
      dw("3x3 strides 3x2, no pads, 9x13, C 7: stride-2 rows of 6 in place", 7, 9, 13, 3, {3, 2}, {1, 1},
         {0, 0, 0, 0}),
      dw("3x3 strides 3x1, pads 0, 2, 1, 1 on 8x5, C 13: plane over a copy, rows of 6", 13, 8, 5, 3, {3, 1},
         {1, 1}, {0, 2, 1, 1}),
      dw("3x3 strides 4x1, dilation 2x1, no pads, 13x6, C 6: plane in place, input rows skipped", 6, 13, 6, 3,
         {4, 1}, {2, 1}, {0, 0, 0, 0}),
      dw("NCHW: 3x3 strides 3x2, dilation 2x1, pads 1, 0, 2, 1 on 10x7", 5, 10, 7, 3, {3, 2}, {2, 1}, {1, 0, 2, 1},
         0),
      dw("NCHW: 3x3 strides 1x2, pads 0, 1, 0, 0 on 4x4: rows of 2", 3, 4, 4, 3, {1, 2}, {1, 1}, {0, 1, 0, 0}, 0),
  };
  cases[0].batches = {1, 2, 1};
  cases[1].bias = false;
  cases[3].dh = 1;
  cases[4].sh = 2;
  cases[4].sw = 1;
  cases[12].zero_points = 1;
  cases[13].zero_points = 2;
  DwCase general = dw("5x5 s2 asymmetric pads, input at the high end, output at the low end", 6, 9, 11, 5, 2, 1,
                      {2, 1, 0, 3});
  general.zero_points = 2;
  cases.push_back(general);
  cases.push_back(dw("NCHW: 3x3 s2x1 dilation 2 pad 1", 5, 9, 7, 3, {2, 1}, {2, 2}, {1, 1, 1, 1}, 0));
  for (int threads : {1, 4}) {
    for (DwCase s : cases) {
      s.threads = threads;
      expectDepthwise<int8_t>(s);
      expectDepthwise<uint8_t>(s);
    }
  }
}

// Rows of 1 to 9 output pixels (3x3, strides 1 and 2, without and with pads, zero points of the usual
// kind and at both ends of the type): the 4-pixel tiles, over
// the input in place or over its padded copy, write the bytes the single-pixel path writes for them,
// with the same inputs, weights and requantisation.
template <class T>
void expectTilesEqualSinglePixels(void (*kernel)(const T*, T*, const T*, const nolkllm::Depthwise8Bit&)) {
  // Two blocks of per-channel values (uint8 reads the first pair only).
  const std::vector<int32_t> mult = {1518500250, 1073741824, 2147483647, 1300000000, 0, 1800000000, 1100000000,
                                     2000000000, 1073741824, 1500000000, 1200000000, 1900000000, 2147483647,
                                     1100000000, 1300000000, 1700000000};
  const std::vector<int32_t> shift = {7, 6, 9, 0, 0, 8, -1, 31, 5, 7, 8, 6, 10, 9, 0, 7};
  const std::vector<int32_t> bias = biasValues(16);
  for (int64_t width = 1; width <= 9; ++width) {
    for (const int64_t stride : {1, 2}) {
      for (const int64_t pad : {0, 1}) {
        for (const int threads : {1, 3}) {
          for (const int zero_points : {0, 1, 2}) {
            SCOPED_TRACE("output width " + std::to_string(width) + ", stride " + std::to_string(stride) + ", pads " +
                         std::to_string(pad) + ", threads " + std::to_string(threads) + ", zero points " +
                         std::to_string(zero_points));
            const ZeroPoints z = zeroPoints<T>(zero_points);
            const int64_t in_w = (width - 1) * stride + 3 - 2 * pad + width % 2 * (stride - 1);  // odd: one spare
            const int64_t in_h = 5 * stride;
            const int64_t out_h = (in_h + 2 * pad - 3) / stride + 1;
            nolkllm::Depthwise8Bit d{2,      16,  in_h,   in_w, out_h,        width,        3,           3,
                                     stride, stride, 1,   1,    pad,          pad,          pad,         pad,
                                     bias.data(), mult.data(), shift.data(), z.zi, z.zw, z.zo, threads};
            ASSERT_EQ((in_w + 2 * pad - 3) / stride + 1, width);
            std::vector<uint8_t> scratch(static_cast<size_t>(nolkllm::depthwise8BitScratchBytes(d) * threads));
            d.scratch = scratch.data();
            const std::vector<T> in =
                quantBytes<T>(static_cast<size_t>(d.images * 16 * d.H * d.W), 40 + static_cast<uint32_t>(width));
            const std::vector<T> w = quantBytes<T>(2 * 9 * 8, 41);
            std::vector<T> tiled(static_cast<size_t>(d.images * 16 * d.Ho * d.Wo), 0), single(tiled.size(), 1);
            kernel(in.data(), tiled.data(), w.data(), d);
            d.tile_interior = false;
            kernel(in.data(), single.data(), w.data(), d);
            EXPECT_EQ(tiled, single);
          }
        }
      }
    }
  }
}

TEST(DepthwiseTiles, EqualTheSinglePixelPath) {
  expectTilesEqualSinglePixels<int8_t>(nolkllm::depthwiseInt8ForNC8HW8);
  expectTilesEqualSinglePixels<uint8_t>(nolkllm::depthwiseUInt8ForNC8HW8);
}

// What the leaves read is checked at creation: the net is refused with the leaf's message.
TEST_F(DepthwiseCPU8Bit, UnusableTensorsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    void (*mangle)(ClassicModel&);
    const char* int8_message;
    const char* uint8_message;
  };
  const Case cases[] = {
      {"int32 kernel",
       [](ClassicModel& m) {
         m.weights[0].data_type = kDwLiteInt32;
         m.weights[0].bytes.resize(4 * m.weights[0].bytes.size());
       },
       "DepthwiseCPUINT8: kernel [] of type 5 holds", "DepthwiseCPUUINT8: kernel [] of type 5 holds"},
      {"int8 bias", [](ClassicModel& m) { m.weights[1].data_type = kDwLiteInt8; },
       "DepthwiseCPUINT8: bias [] of type 6 holds", "DepthwiseCPUUINT8: bias [] of type 6 holds"},
      {"bias of 8 values for 12 channels", [](ClassicModel& m) { m.weights[1].dims = {7}; },
       "DepthwiseCPUINT8: bias [] of type 5 holds 8 elements, 12 of 4 bytes read.",
       "DepthwiseCPUUINT8: bias [] of type 5 holds 8 elements, 12 of 4 bytes read."},
      {"output zero point beyond the type", [](ClassicModel& m) { m.layers[1].quant.zero_point = {300}; },
       "DepthwiseCPUINT8: zero points -3, 300 lie outside int8.",
       "DepthwiseCPUUINT8: zero points 131, 119, 300 lie outside uint8."},
      {"channel multiplier",
       [](ClassicModel& m) {
         m.weights[0].dims[0] = 2;
         m.weights[0].bytes.resize(2 * m.weights[0].bytes.size());
       },
       "kernel [2, 12, 3, 3] has a channel multiplier", "kernel [2, 12, 3, 3] has a channel multiplier"},
  };
  const DwCase s = dw("3x3", 12, 6, 6, 3, 1, 1, {1, 1, 1, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool int8 : {true, false}) {
      ClassicModel model = int8 ? depthwiseModel<int8_t>(s, {1, 12, 6, 6}) : depthwiseModel<uint8_t>(s, {1, 12, 6, 6});
      c.mangle(model);
      nolktest::LogCapture log;
      ClassicOpHarness h(std::move(model));
      EXPECT_EQ(h.status(), 301);
      EXPECT_EQ(log.count(int8 ? c.int8_message : c.uint8_message), 1) << log.dump();
    }
  }
}

}  // namespace
