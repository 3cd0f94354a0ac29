// Conv2d uint8 (op 1) through real lite models: NC8HW8 (and NCHW) uint8 nets with per-tensor scales and
// zero points for input, weights and output, raw blocks in and out, every output byte compared with the
// int64 reference convolution, the padding lanes of the last output block with the output zero point.
// Each case runs with the dot-product kernels (where the core has them) and with them switched off.
// Roads: general (padding through a zero-point-padded copy, or clipped windows where the copy would be
// mostly padding; strides, dilation, windows in the padding, zw = 128 without window sums; inputs of at
// most 4 channels by tiles of their real taps),
// 1x1 GEMM (single pixels, pairs over blocks or pixels), 1x1 tiles (leftover pixels, block and pixel
// splits), strided or padded 1x1 (general road), NCHW; channel counts that leave padding lanes with
// non-zero input and weight zero points; zero points 0 and 255 on every road; raw zero bytes in inputs and
// weights (the two-products corner).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "conv2d_8bit_kit.h"

namespace {

using nolktest::ClassicModel;
using UInt8ConvCase = nolktest::Conv2dCase<uint8_t>;
using nolktest::expectConv;
using nolktest::expectConvBothWays;

constexpr uint8_t kLiteUInt8 = nolktest::Conv2dQuant<uint8_t>::kLite;

const char* const kGemmLog = "conv1x1UInt8ForNC8HW8Trans NC8HW8 GEMM forward";
const char* const kUInt8TilesLog = "conv1x1UInt8ForNC8HW8Tile8x8 NC8HW8 GEMM forward";

constexpr auto* generalUInt8 = &nolktest::general<uint8_t>;

class Conv2dCPUUINT8 : public nolktest::Conv2d8BitTest {};

TEST_F(Conv2dCPUUINT8, GeneralRoad) {
  std::vector<UInt8ConvCase> cases = nolktest::generalRoadCases<uint8_t>();
  std::vector<UInt8ConvCase> own = {
      generalUInt8("zw 128: no window sums", 5, 6, 6, 11, 3, 1, 1, {1, 1, 1, 1}, 2),
      generalUInt8("zero points 0 and 255", 9, 5, 6, 8, 2, 1, 1, {0, 1, 1, 0}, 1),
      generalUInt8("raw zero bytes everywhere", 16, 5, 5, 8, 3, 1, 1, {1, 1, 1, 1}, 1),
  };
  own[0].zw = 128;
  own[1].zi = 0;
  own[1].zw = 255;
  own[1].zo = 0;
  own[2].fill = 0;
  cases.insert(cases.end(), own.begin(), own.end());
  UInt8ConvCase high_in = generalUInt8("zero points 255 in, 0 weights, 255 out", 9, 5, 13, 8, 3, 1, 1, {1, 1, 1, 1}, 4);
  high_in.zi = 255;
  high_in.zw = 0;
  high_in.zo = 255;
  cases.push_back(high_in);
  for (const UInt8ConvCase& s : cases) expectConvBothWays(s);
}

TEST_F(Conv2dCPUUINT8, ThinInputsGatherTheirTaps) {
  std::vector<UInt8ConvCase> cases = nolktest::thinInputCases<uint8_t>();
  // Extreme zero points both ways, and raw zero bytes everywhere.
  for (int32_t zi : {0, 255}) {
    UInt8ConvCase s = generalUInt8("stem 3x3 s2 pad 1, extreme zero points", 3, 11, 9, 10, 3, 2, 1, {1, 1, 1, 1}, 4);
    s.zi = zi;
    s.zw = s.zo = 255 - zi;
    cases.push_back(s);
  }
  cases.push_back(generalUInt8("stem 3x3 s2 pad 1, raw zero bytes", 3, 8, 8, 8, 3, 2, 1, {1, 1, 1, 1}, 1));
  cases.back().fill = 0;
  for (const UInt8ConvCase& s : cases) expectConvBothWays(s);
}

// 1x1 kernels with unit strides and no pads: the GEMM road when Co >= Ho (without dot products) or Ho * Wo
// <= 64 threads (single pixels for up to 2 pixels a thread, else pairs split by blocks when Co > Ho * Wo or
// by pixels), the tile road otherwise (pixels split over threads when P > 128 T and P > the output blocks,
// with leftovers; else blocks); 1x1 kernels with a stride or pads take the general road.
TEST_F(Conv2dCPUUINT8, OneByOne) {
  std::vector<UInt8ConvCase> cases = nolktest::oneByOneCases<uint8_t>(kGemmLog);
  std::vector<UInt8ConvCase> own = {
      {"GEMM, raw zero bytes: (-128)(-128) at k and k + 8", 32, 2, 3, 8, 1, 1},
      {"tiles, T 1, P 100: 12 tiles and 4 single pixels", 11, 10, 10, 8, 1, 1},
      {"tiles, T 4, P 1030: pixel split with leftovers", 5, 103, 10, 12, 1, 1},
  };
  own[0].road = kGemmLog;
  own[0].fill = 0;
  own[1].road = kUInt8TilesLog;
  own[2].road = "remainNum : 2 ";
  own[2].threads = 4;
  own[2].batches = {2, 1};
  cases.insert(cases.end(), own.begin(), own.end());
  // Zero points at the ends of uint8 on the GEMM and tile roads.
  UInt8ConvCase gemm{"GEMM, zero points 0 in, 255 weights, 255 out", 13, 7, 9, 20, 1, 1};
  gemm.road = kGemmLog;
  gemm.threads = 4;
  gemm.zi = 0;
  gemm.zw = gemm.zo = 255;
  UInt8ConvCase tiles{"tiles, zero points 255 in, 0 weights, 0 out", 11, 10, 10, 8, 1, 1};
  tiles.road = kUInt8TilesLog;
  tiles.zi = 255;
  tiles.zw = tiles.zo = 0;
  cases.insert(cases.end(), {gemm, tiles});
  for (const UInt8ConvCase& s : cases) expectConvBothWays(s);
  // With dot products the road follows the depth instead: tiles at one input block (also where Co >= Ho)
  // and at two where Co < Ho, the GEMM from three input blocks on.
  struct DepthRoad {
    UInt8ConvCase c;
    const char* plain;
    const char* dot;
  };
  const DepthRoad by_depth[] = {
      {{"one input block, Co >= Ho", 6, 9, 10, 20, 1, 1}, kGemmLog, kUInt8TilesLog},
      {{"two input blocks, Co >= Ho", 16, 9, 10, 20, 1, 1}, kGemmLog, kGemmLog},
      {{"three input blocks, Co < Ho", 20, 10, 10, 8, 1, 1}, kUInt8TilesLog, kGemmLog},
  };
  for (DepthRoad r : by_depth) {
    r.c.road = r.plain;
    expectConv(r.c, false);
    if (!nolkllm::cpuHasDotProd()) continue;
    r.c.road = r.dot;
    expectConv(r.c, true);
  }
}

// The tile path and the GEMM path are two independent computations of the same 1x1 layer: P = 100 takes
// tiles with 1 thread and the GEMM with 2; their bytes agree, with the dot-product kernels too.
TEST_F(Conv2dCPUUINT8, TilesEqualGemm) {
  UInt8ConvCase s{"tiles", 21, 10, 10, 7, 1, 1};
  s.road = kUInt8TilesLog;
  std::vector<uint8_t> tiles, gemm;
  expectConv(s, false, &tiles);
  s.name = "GEMM";
  s.road = kGemmLog;
  s.threads = 2;
  expectConv(s, false, &gemm);
  EXPECT_EQ(gemm, tiles);
  if (nolkllm::cpuHasDotProd()) {
    std::vector<uint8_t> gemm_dot;
    expectConv(s, true, &gemm_dot);
    EXPECT_EQ(gemm_dot, tiles);
  }
}

// Zero points 128 and 128: the constant term is 0 and the channel terms are the bias.
TEST_F(Conv2dCPUUINT8, ZeroPoints128HaveNoConstantTerm) {
  UInt8ConvCase s = generalUInt8("128 / 128", 6, 5, 5, 9, 3, 1, 1, {1, 1, 1, 1}, 1);
  s.zi = s.zw = 128;
  s.road = "bottom zero point = 128, kernel zero point = 128, z1_mla_z2 = 0";
  expectConvBothWays(s);
}

TEST_F(Conv2dCPUUINT8, FlattenedFullyConnected) { nolktest::expectFlattenedFullyConnected<uint8_t>(); }

TEST_F(Conv2dCPUUINT8, NchwReference) { nolktest::expectNchwReference<uint8_t>(); }

// What the leaf reads is checked at creation: the net is refused with the leaf's message.
TEST_F(Conv2dCPUUINT8, UnusableTensorsOrZeroPointsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  const nolktest::Conv2dRefusal cases[] = {
      {"uint8 bias", [](ClassicModel& m) { m.weights[1].data_type = kLiteUInt8; }, "Conv2dCPUUINT8: bias [] of type"},
      {"weight zero point beyond uint8", [](ClassicModel& m) { m.weights[0].quant.zero_point = {-1}; },
       "Conv2dCPUUINT8: zero points 131, -1, 77 lie outside uint8."},
  };
  for (const nolktest::Conv2dRefusal& c : cases) nolktest::expectRefused<uint8_t>(c);
}

}  // namespace
