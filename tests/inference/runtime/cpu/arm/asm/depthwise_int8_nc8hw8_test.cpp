// The 8-bit depthwise tile kernels (4 output pixels per step along a row) against the int64 model,
// through the assembly harness: the int8 kernels and their uint8 twins, at horizontal stride 1 (any
// kernel; 3x3 rows of neighbouring taps take an unrolled loop), the 3x3 stride-2 ones and the 3x3
// whole-plane ones. Zero points reach both ends of their type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"
#include "int8_kernel_io.h"
#include "reference/quant_reference.h"
#include "tests/support/asm_harness/abi_call.h"

namespace {

using nolktest::BlockRequant;
using nolktest::callKernel;
using nolktest::GuardedInt32;
using nolktest::GuardedInt8;
using nolktest::RequantSet;
using nolktest::SentinelBuffer;

// `count` output pixels of one channel block along a row, a kh x kw kernel whose rows are dh input rows
// apart, horizontal stride 1 or 2 (2: the 3x3 kernels); `done` of them are written (whole steps of 4;
// none for count < 4 or an empty kernel). The input holds exactly the pixels read, its last byte at
// the guard page: width (count - 1) * stride + kw (extra pixels past a count that is not a multiple of
// 4 are allocated but not read). zw is the uint8 weight zero point.
struct DepthwiseTile {
  int64_t count, done, kh, kw, dh, stride;
  int32_t zi, zo, zw;
  RequantSet set;
};

std::string describe(const DepthwiseTile& c) {
  return "count " + std::to_string(c.count) + ", kernel " + std::to_string(c.kh) + "x" + std::to_string(c.kw) +
         ", row dilation " + std::to_string(c.dh) + ", stride " + std::to_string(c.stride) + ", zi " +
         std::to_string(c.zi) + ", zo " + std::to_string(c.zo) + ", zw " + std::to_string(c.zw);
}

// Zero points are given for int8 and moved by 128 for uint8 (zo by 128 as well, so it keeps its place
// in the output range).
const DepthwiseTile kCases[] = {
    {4, 4, 3, 3, 1, 1, 0, 0, 0, RequantSet::kTypical},
    {12, 12, 3, 3, 1, 1, -128, 127, 127, RequantSet::kTies},
    {8, 8, 3, 3, 2, 1, 127, -128, -128, RequantSet::kEdges},  // kernel rows two input rows apart
    {16, 16, 3, 3, 1, 1, -5, 9, 3, RequantSet::kEdges},
    {8, 8, 5, 5, 1, 1, 3, -1, -2, RequantSet::kTypical},      // other kernel sizes follow the same walk
    {4, 4, 1, 1, 1, 1, 7, 0, 5, RequantSet::kTies},
    {4, 4, 2, 7, 3, 1, -77, 20, 60, RequantSet::kTypical},
    {8, 8, 1, 3, 1, 1, 2, 2, -9, RequantSet::kTypical},       // one row of three taps
    {6, 4, 3, 3, 1, 1, 1, 2, 0, RequantSet::kTypical},        // not a multiple of 4: whole steps only
    {3, 0, 3, 3, 1, 1, 1, 2, 0, RequantSet::kTypical},        // below 4: nothing
    {8, 0, 0, 3, 1, 1, 1, 2, 0, RequantSet::kTypical},        // no kernel rows
    {8, 0, 3, 0, 1, 1, 1, 2, 0, RequantSet::kTypical},        // no kernel columns
    {4, 4, 3, 3, 1, 2, 0, 0, 0, RequantSet::kTypical},
    {12, 12, 3, 3, 1, 2, -128, 127, 127, RequantSet::kTies},
    {8, 8, 3, 3, 2, 2, 127, -128, -128, RequantSet::kEdges},
    {7, 4, 3, 3, 1, 2, -5, 9, 3, RequantSet::kEdges},
    {2, 0, 3, 3, 1, 2, 1, 2, 0, RequantSet::kTypical},
};

// The int64 model of one output byte: channel o's taps (ky, kx) over the input pixels
// first + ky * row_pixels + kx * col_pixels, requantised.
template <class T>
int8_t modelByte(const std::vector<int8_t>& in, const std::vector<int8_t>& w, const BlockRequant& q, int o,
                 int64_t first, int64_t row_pixels, int64_t col_pixels, int64_t kh, int64_t kw, int32_t zi, int32_t zw,
                 int32_t zo) {
  int64_t acc = 0;
  for (int64_t ky = 0; ky < kh; ++ky) {
    for (int64_t kx = 0; kx < kw; ++kx) {
      const T x = static_cast<T>(in[(first + ky * row_pixels + kx * col_pixels) * 8 + o]);
      const T wt = static_cast<T>(w[(ky * kw + kx) * 8 + o]);
      acc += (int64_t{wt} - zw) * (int64_t{x} - zi);
    }
  }
  return static_cast<int8_t>(std::is_same<T, uint8_t>::value
                                 ? nolkref::requantizeUInt8(acc, q.bias[o], q.multipliers[o], q.shifts[o], zo)
                                 : nolkref::requantizeInt8(acc, q.bias[o], q.multipliers[o], q.shifts[o], zo));
}

template <class T>
void expectTiles(const DepthwiseTile& c, uint32_t seed) {
  constexpr bool kUInt8 = std::is_same<T, uint8_t>::value;
  SCOPED_TRACE(std::string(kUInt8 ? "uint8, " : "int8, ") + describe(c));
  const int32_t shift = kUInt8 ? 128 : 0, zi = c.zi + shift, zo = c.zo + shift, zw = kUInt8 ? c.zw + shift : 0;
  const int64_t width = c.count > 0 ? (c.count - 1) * c.stride + (c.kw > 0 ? c.kw : 1) : 1;
  const int64_t rows = c.kh > 0 ? (c.kh - 1) * c.dh + 1 : 1;
  std::vector<int8_t> in = nolktest::randomInt8(static_cast<size_t>(rows * width * 8), ++seed);
  std::vector<int8_t> w = nolktest::randomInt8(static_cast<size_t>(c.kh * c.kw > 0 ? c.kh * c.kw * 8 : 8), ++seed);
  BlockRequant q = nolktest::blockRequant(c.set, ++seed);
  if (kUInt8) {  // one multiplier and shift for the tensor
    q.multipliers.assign(8, q.multipliers[1]);
    q.shifts.assign(8, q.shifts[1]);
  }
  GuardedInt8 input(in), weights(w);
  GuardedInt32 mult(q.multipliers), shifts(q.shifts), bias(q.bias);
  const int64_t out_bytes = (c.done > 0 ? c.done : 4) * 8;
  SentinelBuffer dst(static_cast<size_t>(out_bytes));
  const int64_t row_step = width * 8 * c.dh;
  const auto* src = reinterpret_cast<const T*>(input.data());
  const auto* wts = reinterpret_cast<const T*>(weights.data());
  nolktest::AbiReport r;
  if constexpr (kUInt8) {
    if (c.stride == 2) {
      r = callKernel(depthwise3x3Stride2UInt8ForNC8HW8Tile4x8, dst.as<uint8_t>(), src, wts, bias.data(), zo, zi, zw,
                     c.count, row_step, mult.data(), shifts.data());
    } else {
      r = callKernel(depthwiseUInt8ForNC8HW8Tile4x8, dst.as<uint8_t>(), src, wts, bias.data(), zo, zi, c.count, 32,
                     c.kw * 8, c.kh, c.kw, row_step, 8, mult.data(), shifts.data(), zw);
    }
  } else if (c.stride == 2) {
    r = callKernel(depthwise3x3Stride2Int8ForNC8HW8Tile4x8, dst.as<int8_t>(), src, wts, bias.data(), zo, zi, 99,
                   c.count, row_step, mult.data(), shifts.data());
  } else {
    r = callKernel(depthwiseInt8ForNC8HW8Tile4x8, dst.as<int8_t>(), src, wts, bias.data(), zo, zi, c.count, 32,
                   c.kw * 8, c.kh, c.kw, row_step, 8, mult.data(), shifts.data());
  }
  EXPECT_TRUE(r.clean()) << r.problems;
  // A call that computes nothing leaves the buffer's fill.
  std::vector<int8_t> expected(static_cast<size_t>(out_bytes), static_cast<int8_t>(0xA5));
  for (int64_t p = 0; p < c.done; ++p) {
    for (int o = 0; o < 8; ++o) {
      expected[p * 8 + o] = modelByte<T>(in, w, q, o, p * c.stride, c.dh * width, 1, c.kh, c.kw, zi, zw, zo);
    }
  }
  EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
}

// A whole plane of `rows` x `width` output pixels of the 3x3 plane kernels: input rows `pitch` pixels
// wide (at least max(width, 4) + 2), kernel rows dh input rows apart, output rows sh input rows apart.
// The input holds exactly the rows read, its last byte at the guard page. uint8 takes the tensor's
// multiplier and shift from channel `channel` (kEdges channel 5: a left shift).
struct DepthwisePlane {
  int64_t rows, width, pitch, dh, sh;
  int32_t zi, zo, zw;
  RequantSet set;
  int channel;
};

const DepthwisePlane kPlanes[] = {
    {1, 4, 6, 1, 1, 0, 0, 0, RequantSet::kTypical, 1},
    {3, 3, 6, 1, 1, -128, 127, 127, RequantSet::kTies, 1},   // narrower than a step: 3 pixels stored
    {2, 2, 6, 1, 1, 5, -3, 1, RequantSet::kEdges, 5},        // left shifts in the int8 and uint8 lanes
    {3, 1, 6, 1, 1, 127, -128, -128, RequantSet::kTypical, 1},
    {6, 6, 8, 1, 1, -5, 9, 3, RequantSet::kEdges, 5},         // a step and one over the last 4 pixels
    {5, 7, 9, 2, 1, 3, -1, -2, RequantSet::kTypical, 1},       // kernel rows two input rows apart
    {4, 9, 13, 1, 2, -77, 20, 60, RequantSet::kTies, 1},       // output rows two input rows apart, wider rows
    {2, 12, 14, 1, 1, 1, 2, 0, RequantSet::kEdges, 1},
    {0, 4, 6, 1, 1, 1, 2, 0, RequantSet::kTypical, 1},         // no rows: nothing
    {2, 0, 6, 1, 1, 1, 2, 0, RequantSet::kTypical, 1},         // empty rows: nothing
};

template <class T>
void expectPlane(const DepthwisePlane& c, uint32_t seed) {
  constexpr bool kUInt8 = std::is_same<T, uint8_t>::value;
  SCOPED_TRACE(std::string(kUInt8 ? "uint8, " : "int8, ") + "plane " + std::to_string(c.rows) + "x" +
               std::to_string(c.width) + ", pitch " + std::to_string(c.pitch) + ", dh " + std::to_string(c.dh) +
               ", sh " + std::to_string(c.sh) + ", zi " + std::to_string(c.zi) + ", zo " + std::to_string(c.zo));
  const int32_t shift = kUInt8 ? 128 : 0, zi = c.zi + shift, zo = c.zo + shift, zw = kUInt8 ? c.zw + shift : 0;
  const int64_t input_rows = c.rows > 0 ? (c.rows - 1) * c.sh + 2 * c.dh + 1 : 1;
  std::vector<int8_t> in = nolktest::randomInt8(static_cast<size_t>(input_rows * c.pitch * 8), ++seed);
  std::vector<int8_t> w = nolktest::randomInt8(72, ++seed);
  BlockRequant q = nolktest::blockRequant(c.set, ++seed);
  if (kUInt8) {
    q.multipliers.assign(8, q.multipliers[c.channel]);
    q.shifts.assign(8, q.shifts[c.channel]);
  }
  GuardedInt8 input(in), weights(w);
  GuardedInt32 mult(q.multipliers), shifts(q.shifts), bias(q.bias);
  const int64_t pixels = c.rows * c.width;
  SentinelBuffer dst(static_cast<size_t>(std::max<int64_t>(pixels, 1) * 8));
  const auto* src = reinterpret_cast<const T*>(input.data());
  const auto* wts = reinterpret_cast<const T*>(weights.data());
  const int64_t row_step = 8 * c.pitch * c.dh, input_row_step = 8 * c.pitch * c.sh;
  nolktest::AbiReport r;
  if constexpr (kUInt8) {
    r = callKernel(depthwise3x3UInt8ForNC8HW8Plane4x8, dst.as<uint8_t>(), src, wts, bias.data(), zo, zi, c.rows,
                   c.width, row_step, input_row_step, mult.data(), shifts.data(), zw);
  } else {
    r = callKernel(depthwise3x3Int8ForNC8HW8Plane4x8, dst.as<int8_t>(), src, wts, bias.data(), zo, zi, c.rows,
                   c.width, row_step, input_row_step, mult.data(), shifts.data());
  }
  EXPECT_TRUE(r.clean()) << r.problems;
  std::vector<int8_t> expected(static_cast<size_t>(std::max<int64_t>(pixels, 1) * 8), static_cast<int8_t>(0xA5));
  for (int64_t y = 0; y < c.rows; ++y) {
    for (int64_t x = 0; x < c.width; ++x) {
      for (int o = 0; o < 8; ++o) {
        expected[(y * c.width + x) * 8 + o] =
            modelByte<T>(in, w, q, o, y * c.sh * c.pitch + x, c.dh * c.pitch, 1, 3, 3, zi, zw, zo);
      }
    }
  }
  EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
}

TEST(DepthwiseNC8HW8Tile4x8, MatchesTheModel) {
  uint32_t seed = 900;
  for (const DepthwiseTile& c : kCases) {
    expectTiles<int8_t>(c, seed += 10);
    expectTiles<uint8_t>(c, seed += 10);
  }
}

TEST(DepthwiseNC8HW8Plane4x8, MatchesTheModel) {
  uint32_t seed = 1900;
  for (const DepthwisePlane& c : kPlanes) {
    expectPlane<int8_t>(c, seed += 10);
    expectPlane<uint8_t>(c, seed += 10);
  }
}

}  // namespace
