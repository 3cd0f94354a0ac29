// Conv2d int8 (op 1) through real lite models: NC8HW8 (and NCHW) int8 nets with per-channel weight
// scales, raw blocks in and out, every output byte compared with the int64 reference convolution, the
// padding lanes of the last output block with the output zero point. Each case runs with the dot-product
// kernels (where the core has them) and with them switched off. The roads: general (padding, strides,
// dilation, windows wholly in the padding; with dot products runs of 8 and 4 pixels over a padded copy),
// 1x1 rows (single pixels, pairs over blocks, pairs over
// pixels), 1x1 tiles (with leftover pixels, 1 and 4 threads), 1x1 with strides or pads (general road),
// the flattened fully-connected case, batches 1 -> 2 -> 1 and a missing bias.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "base/utils/cpu_features.h"
#include "reference/quant_conv_reference.h"
#include "reference/quant_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "quant_conv_model.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kConv2d = 1;
constexpr float kInputScale = 0.05f, kOutputScale = 0.4f;
constexpr int32_t kInputZeroPoint = -3, kOutputZeroPoint = 5;

const char* const kRowsLog = "conv1x1Int8ForNC8HW8 NC8HW8 GEMM forward";
const char* const kTilesLog = "conv1x1Int8ForNC8HW8_8x8 NC8HW8 GEMM forward";
const char* const kGeneralLog = "convInt8ForNC8HW8 NC8HW8 forward";
const char* const kFullyConnectedLog = "is fully_connected!";

struct Int8ConvSpec {
  const char* name;
  int c, h, w, o, kh, kw;
  int sh = 1, sw = 1, dh = 1, dw = 1;
  std::array<int, 4> pads = {0, 0, 0, 0};  // top, right, bottom, left
  int threads = 1;
  std::vector<int> batches = {1};
  const char* road = kGeneralLog;  // the log line of the road taken
  bool bias = true;
  int8_t fill = 0;                 // non-zero: every input and weight byte, zero points 0
  uint8_t data_format = 3;         // lite code: 3 NC8HW8, 0 NCHW
  int kernel_channels = 0;         // the kernel's dim 1 when it differs from c (fully connected)
  float output_scale = kOutputScale;  // smaller: ratios of 0.5 and more, shifts of 0 or below
};

std::vector<int8_t> bytes(size_t n, uint32_t seed, int8_t fill) {
  std::vector<int8_t> v(n, fill);
  if (fill != 0) return v;
  uint32_t x = seed * 2654435761u + 12345u;
  for (int8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    const uint32_t r = x >> 8;
    b = r % 13 == 0 ? -128 : r % 13 == 1 ? 127 : static_cast<int8_t>(r);
  }
  return v;
}

std::vector<float> weightScales(int o) {
  std::vector<float> s;
  for (int c = 0; c < o; ++c) s.push_back(0.002f * static_cast<float>(1 + c % 5) + 0.0003f * static_cast<float>(c));
  return s;
}

std::vector<int32_t> biasValues(int o) {
  std::vector<int32_t> b;
  for (int c = 0; c < o; ++c) b.push_back((c * 7919) % 4001 - 2000);
  return b;
}

int kernelChannels(const Int8ConvSpec& s) { return s.kernel_channels != 0 ? s.kernel_channels : s.c; }

std::vector<int8_t> naturalWeights(const Int8ConvSpec& s) {
  return bytes(static_cast<size_t>(s.o) * kernelChannels(s) * s.kh * s.kw, 7, s.fill);
}

int32_t inputZeroPoint(const Int8ConvSpec& s) { return s.fill != 0 ? 0 : kInputZeroPoint; }

ClassicModel convModel(const Int8ConvSpec& s, const std::vector<int32_t>& output) {
  nolktest::QuantConvLayer l;
  l.op_type = kConv2d;
  l.c = s.c, l.h = s.h, l.w = s.w;
  l.sh = s.sh, l.sw = s.sw, l.dh = s.dh, l.dw = s.dw;
  l.pads = s.pads;
  l.lite_type = 1;
  l.input_scale = kInputScale, l.input_zero_point = inputZeroPoint(s);
  l.output_scale = s.output_scale, l.output_zero_point = kOutputZeroPoint;
  l.data_format = s.data_format;
  l.max_batch = *std::max_element(s.batches.begin(), s.batches.end());
  const int kc = kernelChannels(s);
  nolktest::ClassicWeight kernel;
  kernel.dims = {s.o, kc, s.kh, s.kw};
  kernel.bytes = nolktest::bytesOf(
      nolktest::packConvWeights(naturalWeights(s), s.o, kc, s.kh, s.kw, s.data_format == 3 ? 8 : 1));
  kernel.quant.scale = weightScales(s.o);
  kernel.quant.zero_point = std::vector<int32_t>(static_cast<size_t>(s.o), 0);
  return nolktest::quantConvModel(l, output, kernel, s.bias ? biasValues(s.o) : std::vector<int32_t>{});
}

// The engine's per-channel requantisation: input scale * weight scale in float, over the output scale.
nolkref::ConvQuant referenceQuant(const Int8ConvSpec& s) {
  nolkref::ConvQuant q;
  q.input_zero_point = inputZeroPoint(s);
  q.output_zero_point = kOutputZeroPoint;
  for (float ws : weightScales(s.o)) {
    const double real = static_cast<double>(kInputScale * ws) / static_cast<double>(s.output_scale);
    const nolkref::Multiplier m = nolkref::quantizeMultiplier(real);
    q.multipliers.push_back(m.multiplier);
    q.shifts.push_back(-m.exponent);
  }
  if (s.bias) {
    for (int32_t b : biasValues(s.o)) q.bias.push_back(b);
  }
  return q;
}

int outputSize(int in, int k, int stride, int dilation, int before, int after) {
  return (in + before + after - (k - 1) * dilation - 1) / stride + 1;
}

void expectConv(const Int8ConvSpec& s, bool dot) {
  SCOPED_TRACE(std::string(s.name) + (dot ? ", dot product" : ", plain kernels"));
  const bool fc = s.kernel_channels != 0;
  const int oh = fc ? 1 : outputSize(s.h, s.kh, s.sh, s.dh, s.pads[0], s.pads[2]);
  const int ow = fc ? 1 : outputSize(s.w, s.kw, s.sw, s.dw, s.pads[3], s.pads[1]);
  const int block = s.data_format == 3 ? 8 : 1;
  nolktest::LogCapture log;
  ClassicOpHarness h(convModel(s, {1, s.o, oh, ow}), {s.threads, dot});
  ASSERT_EQ(h.status(), 0) << log.dump();
  // The reference sees the flattened case as the kernel over the whole image.
  nolkref::ConvGeometry g{0, s.c, s.h, s.w, s.o, fc ? s.h : s.kh, fc ? s.w : s.kw, oh, ow, s.sh, s.sw, s.pads[0],
                          s.pads[3], s.dh, s.dw, 1};
  std::vector<int64_t> weights;
  for (int8_t v : naturalWeights(s)) weights.push_back(v);
  for (size_t run = 0; run < s.batches.size(); ++run) {
    const int n = s.batches[run];
    SCOPED_TRACE(testing::Message() << "batch " << n << " (run " << run << ")");
    const std::vector<int> in_dims = {n, s.c, s.h, s.w}, out_dims = {n, s.o, oh, ow};
    const std::vector<int8_t> input =
        bytes(static_cast<size_t>(n) * s.c * s.h * s.w, 100 + static_cast<uint32_t>(run), s.fill);
    ASSERT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(input, in_dims, block)));
    ASSERT_TRUE(h.forward()) << log.dump();
    EXPECT_TRUE(log.contains(s.road)) << log.dump();  // since the previous run: set-up, resize, forward
    log.clear();
    ASSERT_EQ(h.feature("conv")->dims_, out_dims);
    const std::vector<int8_t> raw = h.output<int8_t>("conv");
    g.N = n;
    std::vector<int64_t> in64(input.begin(), input.end());
    const std::vector<int64_t> want = nolkref::conv2d(in64, weights, g, referenceQuant(s));
    const std::vector<int8_t> got = nolktest::fromBlocked(raw, out_dims, block);
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      if (got[i] != want[i]) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << int{got[i]} << ", want " << want[i];
      }
    }
    // Padding lanes of the last block: the output zero point.
    const std::vector<int8_t> padded = nolktest::toBlocked(got, out_dims, block, static_cast<int8_t>(kOutputZeroPoint));
    EXPECT_EQ(raw, padded);
    EXPECT_TRUE(h.guardIntact("conv"));
  }
}

void expectConvBothWays(const Int8ConvSpec& s) {
  if (nolkllm::cpuHasDotProd()) expectConv(s, true);
  expectConv(s, false);
}

class Conv2dCPUINT8 : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *nolkllm::getLogLevel();
    *nolkllm::getLogLevel() = 1;  // the roads are seen through their debug lines
  }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

Int8ConvSpec general(const char* name, int c, int h, int w, int o, int k, int stride, int dilation,
                     std::array<int, 4> pads, int threads) {
  Int8ConvSpec s{name, c, h, w, o, k, k};
  s.sh = s.sw = stride;
  s.dh = s.dw = dilation;
  s.pads = pads;
  s.threads = threads;
  return s;
}

TEST_F(Conv2dCPUINT8, GeneralRoad) {
  std::vector<Int8ConvSpec> cases = {
      general("3x3 pad 1, C 3, Co 5", 3, 7, 7, 5, 3, 1, 1, {1, 1, 1, 1}, 1),
      general("3x3 s2 dilation 2, pads top and left only, C 13, Co 20", 13, 11, 9, 20, 3, 2, 2, {2, 0, 0, 1}, 4),
      general("5x5 on one pixel: windows in the padding", 4, 1, 1, 7, 5, 1, 1, {3, 3, 3, 3}, 1),
      general("3x3 no pads, C 16, Co 9", 16, 6, 5, 9, 3, 1, 1, {0, 0, 0, 0}, 4),
      general("3x3 dilation 2 pads 2: runs of 8, 4, 1; C 16, Co 12", 16, 5, 13, 12, 3, 1, 2, {2, 2, 2, 2}, 4),
      general("3x3 asymmetric pads, every byte -128", 8, 4, 12, 8, 3, 1, 1, {0, 2, 1, 1}, 1),
  };
  cases[0].batches = {1, 2, 1};
  cases[3].bias = false;
  cases[4].batches = {2, 1};
  cases[5].fill = -128;
  for (const Int8ConvSpec& s : cases) expectConvBothWays(s);
}

// 1x1 kernels with unit strides and no pads: the row road when Co >= Ho or Ho * Wo <= 64 threads (single
// pixels for up to 2 pixels a thread, else pairs split by blocks when Co > Ho * Wo or by pixels; with
// dot products whole 8-pixel tiles first, through every output block in one call when all shifts are
// right shifts, else one block at a time), the tile
// road otherwise; its threshold exactly; 1x1 kernels with a stride or pads take the general road.
TEST_F(Conv2dCPUINT8, OneByOne) {
  std::vector<Int8ConvSpec> cases = {
      {"rows, single pixels (P <= 2T)", 24, 1, 3, 17, 1, 1},
      {"rows, pairs split by blocks (Co > P)", 8, 3, 5, 40, 1, 1},
      {"rows, pairs split by pixels", 13, 7, 9, 20, 1, 1},
      {"rows at P = 64T", 11, 16, 4, 8, 1, 1},
      {"tiles at P = 64T + 1, one leftover", 11, 13, 5, 8, 1, 1},
      {"tiles over 4 threads, leftovers", 16, 29, 9, 12, 1, 1},
      {"stride 2: general road", 16, 9, 7, 12, 1, 1},
      {"pads: general road", 5, 4, 4, 3, 1, 1},
      {"rows, every byte -128 (no 16-bit wrap)", 32, 2, 2, 8, 1, 1},
      {"rows, an 8-pixel tile then a pair and one, every byte -128", 16, 3, 4, 9, 1, 1},
      {"rows, 8-pixel tiles with shifts of 0 and below", 16, 3, 8, 16, 1, 1},
  };
  cases[0].threads = 4;
  cases[1].threads = 4;
  cases[2].threads = 4;
  cases[2].batches = {1, 2, 1};
  for (int i = 0; i < 4; ++i) cases[i].road = kRowsLog;
  cases[8].road = cases[9].road = cases[10].road = kRowsLog;
  cases[10].output_scale = 0.0005f;
  cases[4].road = cases[5].road = kTilesLog;
  cases[5].threads = 4;
  cases[5].batches = {2, 1};
  cases[6].sh = cases[6].sw = 2;
  cases[6].threads = 4;
  cases[7].pads = {1, 0, 0, 1};
  cases[8].fill = cases[9].fill = -128;
  for (const Int8ConvSpec& s : cases) expectConvBothWays(s);
}

// A caffe 1x1 convolution whose kernel takes all C * H * W values of an image: each image flattened into
// one row (NC8HW8), or read in order (NCHW).
TEST_F(Conv2dCPUINT8, FlattenedFullyConnected) {
  Int8ConvSpec s{"flattened", 5, 3, 3, 7, 1, 1};
  s.kernel_channels = 45;
  s.road = kFullyConnectedLog;
  s.threads = 4;
  s.batches = {1, 2, 1};
  expectConvBothWays(s);
  s.data_format = 0;
  s.road = "Conv2dCPUINT8::forward begin";
  expectConv(s, false);
}

// NCHW data: the scalar road, strides 2 x 1 and dilation honoured.
TEST_F(Conv2dCPUINT8, NchwReference) {
  Int8ConvSpec s = general("3x3 s2x1 dilation 2 pad 1", 3, 9, 7, 5, 3, 1, 2, {1, 1, 1, 1}, 1);
  s.sh = 2;
  s.data_format = 0;
  s.road = "Conv2dCPUINT8::forward begin";
  s.batches = {1, 2};
  expectConv(s, false);
}

// What the leaf reads is checked at creation: the net is refused with the leaf's message.
TEST_F(Conv2dCPUINT8, UnusableTensorsOrZeroPointsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    void (*mangle)(ClassicModel&);
    const char* message;
  };
  const Case cases[] = {
      {"int8 bias", [](ClassicModel& m) { m.weights[1].data_type = 1; }, "Conv2dCPUINT8: bias [] of type 6 holds"},
      {"output zero point beyond int8", [](ClassicModel& m) { m.layers[1].quant.zero_point = {300}; },
       "Conv2dCPUINT8: zero points -3, 300 lie outside int8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Int8ConvSpec s = general("3x3", 5, 7, 7, 7, 3, 1, 1, {1, 1, 1, 1}, 1);
    ClassicModel model = convModel(s, {1, 7, 7, 7});
    c.mangle(model);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

}  // namespace
