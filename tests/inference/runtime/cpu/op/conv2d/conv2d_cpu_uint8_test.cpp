// Conv2d uint8 (op 1) through real lite models: NC8HW8 (and NCHW) uint8 nets with per-tensor scales and
// zero points for input, weights and output, raw blocks in and out, every output byte compared with the
// int64 reference convolution, the padding lanes of the last output block with the output zero point.
// Each case runs with the dot-product kernels (where the core has them) and with them switched off.
// Roads: general (padding, strides, dilation, windows in the padding, zw = 128 without window sums),
// 1x1 GEMM (single pixels, pairs over blocks or pixels), 1x1 tiles (leftover pixels, block and pixel
// splits), strided or padded 1x1 (general road), NCHW; channel counts that leave padding lanes with
// non-zero input and weight zero points; raw zero bytes in inputs and weights (the two-products corner).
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
constexpr uint8_t kLiteUInt8 = 5;
constexpr float kInputScale = 0.05f, kWeightScale = 0.004f, kOutputScale = 0.3f;

const char* const kGemmLog = "conv1x1UInt8ForNC8HW8Trans NC8HW8 GEMM forward";
const char* const kTilesLog = "conv1x1UInt8ForNC8HW8Tile8x8 NC8HW8 GEMM forward";
const char* const kGeneralLog = "convQuantizedForNC8HW8 NC8HW8 forward";
const char* const kBeginLog = "Conv2dCPUUINT8::forward begin";

struct UInt8ConvCase {
  const char* name;
  int c, h, w, o, kh, kw;
  int sh = 1, sw = 1, dh = 1, dw = 1;
  std::array<int, 4> pads = {0, 0, 0, 0};  // top, right, bottom, left
  int threads = 1;
  std::vector<int> batches = {1};
  const char* road = kGeneralLog;  // the log line of the road taken
  int32_t zi = 131, zw = 119, zo = 77;
  bool bias = true;
  int fill = -1;                   // >= 0: every input and weight byte
  uint8_t data_format = 3;         // lite code: 3 NC8HW8, 0 NCHW
  int kernel_channels = 0;         // the kernel's dim 1 when it differs from c (fully connected)
};

int kernelChannels(const UInt8ConvCase& s) { return s.kernel_channels != 0 ? s.kernel_channels : s.c; }

std::vector<uint8_t> bytes(size_t n, uint32_t seed, int fill) {
  std::vector<uint8_t> v(n, static_cast<uint8_t>(fill < 0 ? 0 : fill));
  if (fill >= 0) return v;
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    const uint32_t r = x >> 8;
    b = r % 13 == 0 ? 0 : r % 13 == 1 ? 255 : static_cast<uint8_t>(r);
  }
  return v;
}

std::vector<int32_t> biasValues(int o) {
  std::vector<int32_t> b;
  for (int c = 0; c < o; ++c) b.push_back((c * 7919) % 40001 - 20000);
  return b;
}

std::vector<uint8_t> naturalWeights(const UInt8ConvCase& s) {
  return bytes(static_cast<size_t>(s.o) * kernelChannels(s) * s.kh * s.kw, 7, s.fill);
}

ClassicModel convModel(const UInt8ConvCase& s, const std::vector<int32_t>& output) {
  nolktest::QuantConvLayer l;
  l.op_type = kConv2d;
  l.c = s.c, l.h = s.h, l.w = s.w;
  l.sh = s.sh, l.sw = s.sw, l.dh = s.dh, l.dw = s.dw;
  l.pads = s.pads;
  l.lite_type = kLiteUInt8;
  l.input_scale = kInputScale, l.input_zero_point = s.zi;
  l.output_scale = kOutputScale, l.output_zero_point = s.zo;
  l.data_format = s.data_format;
  l.max_batch = *std::max_element(s.batches.begin(), s.batches.end());
  const int kc = kernelChannels(s);
  nolktest::ClassicWeight kernel;
  kernel.dims = {s.o, kc, s.kh, s.kw};
  kernel.bytes = nolktest::bytesOf(
      nolktest::packConvWeights(naturalWeights(s), s.o, kc, s.kh, s.kw, s.data_format == 3 ? 8 : 1));
  kernel.quant.scale = {kWeightScale};
  kernel.quant.zero_point = {s.zw};
  return nolktest::quantConvModel(l, output, kernel, s.bias ? biasValues(s.o) : std::vector<int32_t>{});
}

// The engine's per-tensor requantisation: input scale * weight scale in float, over the output scale.
nolkref::ConvQuant referenceQuant(const UInt8ConvCase& s) {
  nolkref::ConvQuant q;
  q.input_zero_point = s.zi;
  q.weight_zero_point = s.zw;
  q.output_zero_point = s.zo;
  q.lo = 0;
  q.hi = 255;
  const double real = static_cast<double>(kInputScale * kWeightScale) / static_cast<double>(kOutputScale);
  const nolkref::Multiplier m = nolkref::quantizeMultiplier(real);
  q.multipliers = {m.multiplier};
  q.shifts = {-m.exponent};
  if (s.bias) {
    for (int32_t b : biasValues(s.o)) q.bias.push_back(b);
  }
  return q;
}

int outputSize(int in, int k, int stride, int dilation, int before, int after) {
  return (in + before + after - (k - 1) * dilation - 1) / stride + 1;
}

// Runs every batch of the case; returns the raw output blocks of the last run.
std::vector<uint8_t> expectConv(const UInt8ConvCase& s, bool dot) {
  SCOPED_TRACE(std::string(s.name) + (dot ? ", dot product" : ", plain kernels"));
  const bool fc = s.kernel_channels != 0;
  const int oh = fc ? 1 : outputSize(s.h, s.kh, s.sh, s.dh, s.pads[0], s.pads[2]);
  const int ow = fc ? 1 : outputSize(s.w, s.kw, s.sw, s.dw, s.pads[3], s.pads[1]);
  const int block = s.data_format == 3 ? 8 : 1;
  nolktest::LogCapture log;
  ClassicOpHarness h(convModel(s, {1, s.o, oh, ow}), {s.threads, dot});
  EXPECT_EQ(h.status(), 0) << log.dump();
  if (h.status() != 0) return {};
  // The reference sees the flattened case as the kernel over the whole image.
  nolkref::ConvGeometry g{0, s.c, s.h, s.w, s.o, fc ? s.h : s.kh, fc ? s.w : s.kw, oh, ow, s.sh, s.sw, s.pads[0],
                          s.pads[3], s.dh, s.dw, 1};
  std::vector<int64_t> weights;
  for (uint8_t v : naturalWeights(s)) weights.push_back(v);
  std::vector<uint8_t> raw;
  for (size_t run = 0; run < s.batches.size(); ++run) {
    const int n = s.batches[run];
    SCOPED_TRACE(testing::Message() << "batch " << n << " (run " << run << ")");
    const std::vector<int> in_dims = {n, s.c, s.h, s.w}, out_dims = {n, s.o, oh, ow};
    const std::vector<uint8_t> input =
        bytes(static_cast<size_t>(n) * s.c * s.h * s.w, 100 + static_cast<uint32_t>(run), s.fill);
    EXPECT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(input, in_dims, block)));
    EXPECT_TRUE(h.forward()) << log.dump();
    EXPECT_TRUE(log.contains(s.road)) << log.dump();  // since the previous run: set-up, resize, forward
    log.clear();
    EXPECT_EQ(h.feature("conv")->dims_, out_dims);
    raw = h.output<uint8_t>("conv");
    g.N = n;
    const std::vector<int64_t> in64(input.begin(), input.end());
    const std::vector<int64_t> want = nolkref::conv2d(in64, weights, g, referenceQuant(s));
    const std::vector<uint8_t> got = nolktest::fromBlocked(raw, out_dims, block);
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      if (got[i] != want[i]) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << int{got[i]} << ", want " << want[i];
      }
    }
    // Padding lanes of the last block: the output zero point.
    EXPECT_EQ(raw, nolktest::toBlocked(got, out_dims, block, static_cast<uint8_t>(s.zo)));
    EXPECT_TRUE(h.guardIntact("conv"));
  }
  return raw;
}

void expectConvBothWays(const UInt8ConvCase& s) {
  if (nolkllm::cpuHasDotProd()) expectConv(s, true);
  expectConv(s, false);
}

class Conv2dCPUUINT8 : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *nolkllm::getLogLevel();
    *nolkllm::getLogLevel() = 1;  // the roads are seen through their debug lines
  }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

UInt8ConvCase general(const char* name, int c, int h, int w, int o, int k, int stride, int dilation,
                      std::array<int, 4> pads, int threads) {
  UInt8ConvCase s{name, c, h, w, o, k, k};
  s.sh = s.sw = stride;
  s.dh = s.dw = dilation;
  s.pads = pads;
  s.threads = threads;
  return s;
}

TEST_F(Conv2dCPUUINT8, GeneralRoad) {
  std::vector<UInt8ConvCase> cases = {
      general("3x3 pad 1, C 3 (padding lanes), zi and zw not 0", 3, 7, 7, 5, 3, 1, 1, {1, 1, 1, 1}, 1),
      general("3x3 s2 dilation 2, pads top and left only, C 13, Co 20", 13, 11, 9, 20, 3, 2, 2, {2, 0, 0, 1}, 4),
      general("5x5 on one pixel: windows in the padding", 4, 1, 1, 7, 5, 1, 1, {3, 3, 3, 3}, 1),
      general("3x3 no pads, C 16, Co 9, no bias", 16, 6, 5, 9, 3, 1, 1, {0, 0, 0, 0}, 4),
      general("zw 128: no window sums", 5, 6, 6, 11, 3, 1, 1, {1, 1, 1, 1}, 2),
      general("zero points 0 and 255", 9, 5, 6, 8, 2, 1, 1, {0, 1, 1, 0}, 1),
      general("raw zero bytes everywhere", 16, 5, 5, 8, 3, 1, 1, {1, 1, 1, 1}, 1),
  };
  cases[0].batches = {1, 2, 1};
  cases[3].bias = false;
  cases[4].zw = 128;
  cases[5].zi = 0;
  cases[5].zw = 255;
  cases[5].zo = 0;
  cases[6].fill = 0;
  for (const UInt8ConvCase& s : cases) expectConvBothWays(s);
}

// 1x1 kernels with unit strides and no pads: the GEMM road when Co >= Ho or Ho * Wo <= 64 threads (single
// pixels for up to 2 pixels a thread, else pairs split by blocks when Co > Ho * Wo or by pixels), the tile
// road otherwise (pixels split over threads when P > 128 T and P > the output blocks, with leftovers; else
// blocks); 1x1 kernels with a stride or pads take the general road.
TEST_F(Conv2dCPUUINT8, OneByOne) {
  std::vector<UInt8ConvCase> cases = {
      {"GEMM, single pixels (P <= 2T)", 24, 1, 3, 17, 1, 1},
      {"GEMM, pairs split by blocks (Co > P)", 8, 3, 5, 40, 1, 1},
      {"GEMM, pairs split by pixels, odd CB", 13, 7, 9, 20, 1, 1},
      {"GEMM, raw zero bytes: (-128)(-128) at k and k + 8", 32, 2, 3, 8, 1, 1},
      {"tiles, T 1, P 100: 12 tiles and 4 single pixels", 11, 10, 10, 8, 1, 1},
      {"tiles, T 4, P 1030: pixel split with leftovers", 5, 103, 10, 12, 1, 1},
      {"stride 2: general road", 16, 9, 7, 12, 1, 1},
      {"pads: general road", 5, 4, 4, 3, 1, 1},
  };
  cases[0].threads = cases[1].threads = cases[2].threads = 4;
  cases[2].batches = {1, 2, 1};
  for (int i = 0; i < 4; ++i) cases[i].road = kGemmLog;
  cases[3].fill = 0;
  cases[4].road = kTilesLog;
  cases[5].road = "remainNum : 2 ";
  cases[5].threads = 4;
  cases[5].batches = {2, 1};
  cases[6].sh = cases[6].sw = 2;
  cases[6].threads = 4;
  cases[7].pads = {1, 0, 0, 1};
  for (const UInt8ConvCase& s : cases) expectConvBothWays(s);
}

// The tile path and the GEMM path are two independent computations of the same 1x1 layer: P = 100 takes
// tiles with 1 thread and the GEMM with 2; their bytes agree, with the dot-product kernels too.
TEST_F(Conv2dCPUUINT8, TilesEqualGemm) {
  UInt8ConvCase s{"tiles", 21, 10, 10, 7, 1, 1};
  s.road = kTilesLog;
  const std::vector<uint8_t> tiles = expectConv(s, false);
  s.name = "GEMM";
  s.road = kGemmLog;
  s.threads = 2;
  EXPECT_EQ(expectConv(s, false), tiles);
  if (nolkllm::cpuHasDotProd()) {
    EXPECT_EQ(expectConv(s, true), tiles);
  }
}

// Zero points 128 and 128: the constant term is 0 and the channel terms are the bias.
TEST_F(Conv2dCPUUINT8, ZeroPoints128HaveNoConstantTerm) {
  UInt8ConvCase s = general("128 / 128", 6, 5, 5, 9, 3, 1, 1, {1, 1, 1, 1}, 1);
  s.zi = s.zw = 128;
  s.road = "bottom zero point = 128, kernel zero point = 128, z1_mla_z2 = 0";
  expectConvBothWays(s);
}

// A caffe 1x1 convolution whose kernel takes all C * H * W values of an image: each image flattened into
// one row (NC8HW8), or read in order (NCHW).
TEST_F(Conv2dCPUUINT8, FlattenedFullyConnected) {
  UInt8ConvCase s{"flattened", 5, 3, 3, 7, 1, 1};
  s.kernel_channels = 45;
  s.road = "is fully_connected!";
  s.threads = 4;
  s.batches = {1, 2, 1};
  expectConvBothWays(s);
  s.data_format = 0;
  s.road = kBeginLog;
  expectConv(s, false);
}

// NCHW data: the scalar road, strides 2 x 1 and dilation honoured.
TEST_F(Conv2dCPUUINT8, NchwReference) {
  UInt8ConvCase s = general("3x3 s2x1 dilation 2 pad 1", 3, 9, 7, 5, 3, 1, 2, {1, 1, 1, 1}, 1);
  s.sh = 2;
  s.data_format = 0;
  s.road = kBeginLog;
  s.batches = {1, 2};
  expectConv(s, false);
}

// What the leaf reads is checked at creation: the net is refused with the leaf's message.
TEST_F(Conv2dCPUUINT8, UnusableTensorsOrZeroPointsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    void (*mangle)(ClassicModel&);
    const char* message;
  };
  const Case cases[] = {
      {"uint8 bias", [](ClassicModel& m) { m.weights[1].data_type = kLiteUInt8; }, "Conv2dCPUUINT8: bias [] of type"},
      {"weight zero point beyond uint8", [](ClassicModel& m) { m.weights[0].quant.zero_point = {-1}; },
       "Conv2dCPUUINT8: zero points 131, -1, 77 lie outside uint8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UInt8ConvCase s = general("3x3", 5, 7, 7, 7, 3, 1, 1, {1, 1, 1, 1}, 1);
    ClassicModel model = convModel(s, {1, 7, 7, 7});
    c.mangle(model);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

}  // namespace
