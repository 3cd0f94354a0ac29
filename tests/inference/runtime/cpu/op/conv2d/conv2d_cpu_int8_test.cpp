// Conv2d int8 (op 1) through real lite models: NC8HW8 (and NCHW) int8 nets with per-channel weight
// scales, raw blocks in and out, every output byte compared with the int64 reference convolution, the
// padding lanes of the last output block with the output zero point. Each case runs with the dot-product
// kernels (where the core has them) and with them switched off. The roads: general (padding, strides,
// dilation, windows wholly in the padding; runs of 8 and 4 pixels over a padded copy, by either twin;
// inputs of at most 4 channels by tiles of their real taps),
// 1x1 rows (single pixels, pairs over blocks, pairs over pixels; whole 8-pixel tiles first with dot
// products and at one or two input blocks without, else runs of 8 and 4 pixels without), 1x1 tiles (with
// leftover pixels, 1 and 4 threads; runs without dot products from 3 input blocks), 1x1 with strides or
// pads (general road), the flattened fully-connected case, batches 1 -> 2 -> 1, a missing bias and zero
// points -128 and 127.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "conv2d_8bit_kit.h"

namespace {

using nolktest::ClassicModel;
using Int8ConvSpec = nolktest::Conv2dCase<int8_t>;
using nolktest::expectConv;
using nolktest::expectConvBothWays;

const char* const kRowsLog = "conv1x1Int8ForNC8HW8 NC8HW8 GEMM forward";
const char* const kTilesLog = "conv1x1Int8ForNC8HW8_8x8 NC8HW8 GEMM forward";

// Every input and weight byte `v`, zero points 0 for the input (the weights' is 0 already).
void fillWith(Int8ConvSpec& s, int8_t v) {
  s.fill = v;
  s.zi = 0;
}

constexpr auto* general = &nolktest::general<int8_t>;

class Conv2dCPUINT8 : public nolktest::Conv2d8BitTest {};

TEST_F(Conv2dCPUINT8, GeneralRoad) {
  std::vector<Int8ConvSpec> cases = nolktest::generalRoadCases<int8_t>();
  cases.push_back(
      general("3x3 dilation 2 pads 2: runs of 8, 4, 1; C 16, Co 12", 16, 5, 13, 12, 3, 1, 2, {2, 2, 2, 2}, 4));
  cases.back().batches = {2, 1};
  cases.push_back(general("3x3 asymmetric pads, every byte -128", 8, 4, 12, 8, 3, 1, 1, {0, 2, 1, 1}, 1));
  fillWith(cases.back(), -128);
  // Zero points at the ends of int8: the bias folded with them, the padded copy filled with the input's.
  Int8ConvSpec low_in = general("3x3 pads 1, runs of 8, 4, 1, zero points -128 in, 127 out", 16, 5, 13, 12, 3, 1,
                                1, {1, 1, 1, 1}, 4);
  low_in.zi = -128;
  low_in.zo = 127;
  Int8ConvSpec high_in =
      general("3x3 asymmetric pads, C 11, zero points 127 in, -128 out", 11, 4, 12, 8, 3, 1, 1, {0, 2, 1, 1}, 1);
  high_in.zi = 127;
  high_in.zo = -128;
  cases.insert(cases.end(), {low_in, high_in});
  for (const Int8ConvSpec& s : cases) expectConvBothWays(s);
}

TEST_F(Conv2dCPUINT8, ThinInputsGatherTheirTaps) {
  std::vector<Int8ConvSpec> cases = nolktest::thinInputCases<int8_t>();
  // Extreme input zero points, and every byte -128 (where two products per 16-bit lane would wrap).
  for (int32_t zi : {-128, 127}) {
    Int8ConvSpec s = general("stem 3x3 s2 pad 1, extreme input zero point", 3, 11, 9, 10, 3, 2, 1, {1, 1, 1, 1}, 4);
    s.zi = zi;
    s.zo = -zi - 1;
    cases.push_back(s);
  }
  cases.push_back(general("stem 3x3 s2 pad 1, every byte -128", 3, 8, 8, 8, 3, 2, 1, {1, 1, 1, 1}, 1));
  fillWith(cases.back(), -128);
  for (const Int8ConvSpec& s : cases) expectConvBothWays(s);
}

// 1x1 kernels with unit strides and no pads: the row road when Co >= Ho or Ho * Wo <= 64 threads (single
// pixels for up to 2 pixels a thread, else pairs split by blocks when Co > Ho * Wo or by pixels; with
// dot products whole 8-pixel tiles first, through every output block in one call when all shifts are
// right shifts, else one block at a time), the tile
// road otherwise; its threshold exactly; 1x1 kernels with a stride or pads take the general road.
TEST_F(Conv2dCPUINT8, OneByOne) {
  std::vector<Int8ConvSpec> cases = nolktest::oneByOneCases<int8_t>(kRowsLog);
  std::vector<Int8ConvSpec> own = {
      {"rows at P = 64T", 11, 16, 4, 8, 1, 1},
      {"tiles at P = 64T + 1, one leftover", 11, 13, 5, 8, 1, 1},
      {"tiles over 4 threads, leftovers", 16, 29, 9, 12, 1, 1},
      {"rows, every byte -128 (no 16-bit wrap)", 32, 2, 2, 8, 1, 1},
      {"rows, an 8-pixel tile then a pair and one, every byte -128", 16, 3, 4, 9, 1, 1},
      {"rows, 8-pixel tiles with shifts of 0 and below", 16, 3, 8, 16, 1, 1},
      {"rows, 15 pixels: runs of 8 and 4 without dot products, a pair and one", 120, 3, 5, 16, 1, 1},
      {"tiles, 69 pixels of 3 input blocks: runs of 8 and 4 without dot products, then one", 24, 23, 3, 8, 1, 1},
  };
  own[0].road = own[3].road = own[4].road = own[5].road = own[6].road = kRowsLog;
  own[5].output_scale = 0.0005f;
  own[1].road = own[2].road = own[7].road = kTilesLog;
  own[2].threads = 4;
  own[2].batches = {2, 1};
  fillWith(own[3], -128);
  fillWith(own[4], -128);
  cases.insert(cases.end(), own.begin(), own.end());
  // Zero points at the ends of int8, folded into the bias of the row and tile roads.
  Int8ConvSpec rows{"rows, zero points 127 in, -128 out", 13, 7, 9, 20, 1, 1};
  rows.road = kRowsLog;
  rows.threads = 4;
  rows.zi = 127;
  rows.zo = -128;
  Int8ConvSpec tiles{"tiles, zero points -128 in, 127 out", 11, 13, 5, 8, 1, 1};
  tiles.road = kTilesLog;
  tiles.zi = -128;
  tiles.zo = 127;
  cases.insert(cases.end(), {rows, tiles});
  for (const Int8ConvSpec& s : cases) expectConvBothWays(s);
}

TEST_F(Conv2dCPUINT8, FlattenedFullyConnected) { nolktest::expectFlattenedFullyConnected<int8_t>(); }

TEST_F(Conv2dCPUINT8, NchwReference) { nolktest::expectNchwReference<int8_t>(); }

// What the leaf reads is checked at creation: the net is refused with the leaf's message.
TEST_F(Conv2dCPUINT8, UnusableTensorsOrZeroPointsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  const nolktest::Conv2dRefusal cases[] = {
      {"int8 bias", [](ClassicModel& m) { m.weights[1].data_type = 1; }, "Conv2dCPUINT8: bias [] of type 6 holds"},
      {"output zero point beyond int8", [](ClassicModel& m) { m.layers[1].quant.zero_point = {300}; },
       "Conv2dCPUINT8: zero points -3, 300 lie outside int8."},
  };
  for (const nolktest::Conv2dRefusal& c : cases) nolktest::expectRefused<int8_t>(c);
}

}  // namespace
