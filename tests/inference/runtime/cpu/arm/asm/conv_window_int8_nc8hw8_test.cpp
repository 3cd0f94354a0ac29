// The int8 window kernels (with the input zero point over a clipped window; without it over a full
// window, with its dot-product twin) and the runs of 8 or 4 full windows (plain and dot-product twins)
// against the int64 model, through the assembly harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "int8_kernel_io.h"
#include "tests/support/asm_harness/abi_call.h"
#include "tests/support/asm_harness/kernel_twins.h"

namespace {

using nolktest::BlockRequant;
using nolktest::callKernel;
using nolktest::GuardedInt32;
using nolktest::GuardedInt8;
using nolktest::RequantSet;
using nolktest::SentinelBuffer;

// An NC8HW8 input of `blocks` channel blocks and a kh x kw kernel for one output block, natural weights
// w[((b * kh + ky) * kw + kx) * 64 + 8 * i + o] (input channel 8b + i, output channel o), and the taps
// [ky0, ky1) x [kx0, kx1) of the window whose origin is input pixel (y0, x0).
struct Int8WindowCase {
  int64_t blocks, H, W, kh, kw, dh, dw;
  int64_t y0, x0;
  int64_t ky0, ky1, kx0, kx1;
  int32_t zi, zo;
  RequantSet set;
};

std::string describe(const Int8WindowCase& c) {
  return "blocks " + std::to_string(c.blocks) + ", image " + std::to_string(c.H) + "x" + std::to_string(c.W) +
         ", kernel " + std::to_string(c.kh) + "x" + std::to_string(c.kw) + ", dilation " + std::to_string(c.dh) +
         "x" + std::to_string(c.dw) + ", rows " + std::to_string(c.ky0) + ".." + std::to_string(c.ky1) + ", cols " +
         std::to_string(c.kx0) + ".." + std::to_string(c.kx1);
}

int64_t inputOffset(const Int8WindowCase& c, int64_t b, int64_t y, int64_t x) { return ((b * c.H + y) * c.W + x) * 8; }

// Sum over the window's taps of (input - zi) * weight for output channel o.
int64_t windowSum(const Int8WindowCase& c, const std::vector<int8_t>& in, const std::vector<int8_t>& w, int o,
                  int32_t zi) {
  int64_t acc = 0;
  for (int64_t b = 0; b < c.blocks; ++b) {
    for (int64_t ky = c.ky0; ky < c.ky1; ++ky) {
      for (int64_t kx = c.kx0; kx < c.kx1; ++kx) {
        const int64_t src = inputOffset(c, b, c.y0 + ky * c.dh, c.x0 + kx * c.dw);
        for (int i = 0; i < 8; ++i) {
          acc += (int64_t{in[src + i]} - zi) * w[((b * c.kh + ky) * c.kw + kx) * 64 + 8 * i + o];
        }
      }
    }
  }
  return acc;
}

std::vector<int8_t> outputMajor(const std::vector<int8_t>& w) {
  std::vector<int8_t> t(w.size());
  for (size_t tap = 0; tap < w.size() / 64; ++tap) {
    for (int i = 0; i < 8; ++i) {
      for (int o = 0; o < 8; ++o) t[tap * 64 + 8 * o + i] = w[tap * 64 + 8 * i + o];
    }
  }
  return t;
}

std::vector<int8_t> expectedBytes(const Int8WindowCase& c, const std::vector<int8_t>& in, const std::vector<int8_t>& w,
                                  const BlockRequant& q, int32_t zi) {
  std::vector<int8_t> expected;
  for (int o = 0; o < 8; ++o) expected.push_back(nolktest::expectedByte(windowSum(c, in, w, o, zi), q, o, c.zo));
  return expected;
}

// Clipped windows: single taps, whole rows and columns, dilation, several blocks; windows whose last tap
// is the last input byte or uses the last weight tap (guard pages right behind them); windows without
// rows or columns (the requantised bias); zero points at their extremes.
const Int8WindowCase kClipped[] = {
    {1, 3, 3, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 5, -3, RequantSet::kTypical},
    {2, 4, 5, 3, 3, 1, 1, 1, 2, 0, 3, 0, 3, -128, 127, RequantSet::kTies},
    {3, 5, 5, 3, 3, 1, 1, -1, -1, 1, 3, 1, 3, 127, -128, RequantSet::kEdges},
    {1, 7, 6, 3, 2, 2, 3, 0, 0, 0, 3, 0, 2, -7, 0, RequantSet::kTypical},
    {5, 6, 6, 7, 7, 1, 1, -3, -2, 3, 7, 2, 7, 1, 2, RequantSet::kTies},
    {2, 6, 6, 7, 7, 1, 1, -3, -2, 3, 3, 2, 7, 1, 2, RequantSet::kTypical},   // no rows
    {2, 6, 6, 7, 7, 1, 1, -3, -2, 3, 5, 4, 2, 1, 2, RequantSet::kEdges},     // negative column count
    {9, 3, 4, 2, 2, 2, 2, -1, 0, 1, 2, 0, 2, -128, 0, RequantSet::kTypical},
};

TEST(ConvWindowInt8NC8HW8, ZeroPointWindowMatchesTheModel) {
  uint32_t seed = 300;
  for (const Int8WindowCase& c : kClipped) {
    SCOPED_TRACE(describe(c));
    const std::vector<int8_t> in = nolktest::randomInt8(static_cast<size_t>(c.blocks * c.H * c.W * 8), ++seed);
    const std::vector<int8_t> w = nolktest::randomInt8(static_cast<size_t>(c.blocks * c.kh * c.kw * 64), ++seed);
    const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
    GuardedInt8 input(in), weights(w);
    GuardedInt32 mult(q.multipliers), shift(q.shifts), bias(q.bias);
    const int64_t rows = c.ky1 - c.ky0, cols = c.kx1 - c.kx0;
    // The first tap inside the input; for an empty window any pixel does, it is not read.
    const int8_t* src =
        rows > 0 && cols > 0 ? input.data() + inputOffset(c, 0, c.y0 + c.ky0 * c.dh, c.x0 + c.kx0 * c.dw) : input.data();
    SentinelBuffer dst(8);
    const nolktest::AbiReport r = callKernel(
        convWindowZpInt8ForNC8HW8_1x8, dst.as<int8_t>(), src, weights.data() + (c.ky0 * c.kw + c.kx0) * 64,
        bias.data(), c.zi, c.zo, c.blocks, c.H * c.W * 8, c.kh * c.kw * 64, c.kw * 64, rows, cols, c.dh * c.W * 8,
        c.dw * 8, mult.data(), shift.data());
    EXPECT_TRUE(r.clean()) << r.problems;
    std::vector<int8_t> expected = expectedBytes(c, in, w, q, c.zi);
    if (rows <= 0 || cols <= 0) {
      for (int o = 0; o < 8; ++o) expected[o] = nolktest::expectedByte(0, q, o, c.zo);
    }
    EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
  }
}

// Full windows: 1x1, 3x3, 7x7, dilations 2 and 3, 1-9 blocks; the window of the last output pixel ends
// at the last input byte.
const Int8WindowCase kFull[] = {
    {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, RequantSet::kTypical},
    {2, 5, 5, 3, 3, 1, 1, 2, 2, 0, 3, 0, 3, 0, -128, RequantSet::kTies},
    {3, 7, 8, 3, 3, 2, 3, 2, 1, 0, 3, 0, 3, 0, 127, RequantSet::kEdges},
    {1, 9, 9, 7, 7, 1, 1, 2, 2, 0, 7, 0, 7, 0, 4, RequantSet::kTies},
    {9, 4, 3, 2, 1, 3, 1, 0, 2, 0, 2, 0, 1, 0, -9, RequantSet::kTypical},
    {5, 3, 3, 1, 3, 1, 1, 1, 0, 0, 1, 0, 3, 0, 0, RequantSet::kEdges},
};

TEST(ConvWindowInt8NC8HW8, FullWindowMatchesTheModelInBothTwins) {
  uint32_t seed = 500;
  for (const Int8WindowCase& c : kFull) {
    SCOPED_TRACE(describe(c));
    const std::vector<int8_t> in = nolktest::randomInt8(static_cast<size_t>(c.blocks * c.H * c.W * 8), ++seed);
    const std::vector<int8_t> w = nolktest::randomInt8(static_cast<size_t>(c.blocks * c.kh * c.kw * 64), ++seed);
    const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
    GuardedInt8 input(in), weights(outputMajor(w));
    GuardedInt32 mult(q.multipliers), shift(q.shifts), bias(q.bias);
    const std::vector<int8_t> expected = expectedBytes(c, in, w, q, 0);
    for (const auto& twin : nolktest::kernelTwins(convWindowInt8ForNC8HW8_1x8, convWindowInt8SdotForNC8HW8_1x8,
                                                  nolkllm::cpuHasDotProd())) {
      SCOPED_TRACE(twin.name);
      SentinelBuffer dst(8);
      const nolktest::AbiReport r =
          callKernel(twin.fn, dst.as<int8_t>(), input.data() + inputOffset(c, 0, c.y0, c.x0), weights.data(),
                     bias.data(), c.zo, c.blocks, c.H * c.W * 8, c.kh * c.kw * 64, c.kw * 64, c.kh, c.kw,
                     c.dh * c.W * 8, c.dw * 8, mult.data(), shift.data());
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
    }
  }
}

// Runs of 8 and 4 adjacent pixels over full windows: 1x1 (one tap per block, odd and even block counts)
// to 7x7, dilation 2, 1-9 blocks; the last pixel's last tap is the last input byte where the run
// reaches the image's end. Every byte -128 puts (-128)(-128) twice in each 16-bit lane of the plain
// twin, which must not wrap; 127 is the other extreme; 4 blocks of 7x7 (196 taps) sum the extra
// weights of the plain twin beyond 16 bits.
struct RunCase {
  Int8WindowCase window;  // the run's first pixel
  int64_t pixels;
  int8_t fill;  // non-zero: every input and weight byte holds it
};

const RunCase kRuns[] = {
    {{2, 5, 12, 3, 3, 1, 1, 2, 2, 0, 3, 0, 3, 0, -128, RequantSet::kTies}, 8, 0},
    {{3, 7, 10, 3, 3, 2, 2, 2, 1, 0, 3, 0, 3, 0, 127, RequantSet::kEdges}, 4, 0},
    {{1, 1, 8, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 3, RequantSet::kTypical}, 8, 0},
    {{9, 3, 6, 3, 3, 1, 1, 0, 0, 0, 3, 0, 3, 0, -9, RequantSet::kTypical}, 4, 0},
    {{2, 9, 14, 7, 7, 1, 1, 2, 0, 0, 7, 0, 7, 0, 4, RequantSet::kTies}, 8, 0},
    {{3, 3, 10, 3, 3, 1, 1, 0, 0, 0, 3, 0, 3, 0, 0, RequantSet::kTypical}, 8, -128},
    {{1, 1, 4, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 5, RequantSet::kTypical}, 4, 127},
    {{4, 7, 11, 7, 7, 1, 1, 0, 0, 0, 7, 0, 7, 0, -2, RequantSet::kTypical}, 4, -128},
    {{5, 2, 9, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, -3, RequantSet::kTies}, 8, 0},
    {{3, 1, 4, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, RequantSet::kTypical}, 4, -128},
    {{4, 1, 12, 1, 1, 1, 1, 0, 4, 0, 1, 0, 1, 0, 7, RequantSet::kEdges}, 8, 0},
};

TEST(ConvWindowInt8NC8HW8, RunMatchesTheModel) {
  uint32_t seed = 700;
  for (const RunCase& run : kRuns) {
    const Int8WindowCase& c = run.window;
    SCOPED_TRACE(describe(c) + ", run of " + std::to_string(run.pixels) + ", fill " + std::to_string(run.fill));
    const size_t in_bytes = static_cast<size_t>(c.blocks * c.H * c.W * 8);
    const size_t w_bytes = static_cast<size_t>(c.blocks * c.kh * c.kw * 64);
    const std::vector<int8_t> in =
        run.fill != 0 ? std::vector<int8_t>(in_bytes, run.fill) : nolktest::randomInt8(in_bytes, ++seed);
    const std::vector<int8_t> w =
        run.fill != 0 ? std::vector<int8_t>(w_bytes, run.fill) : nolktest::randomInt8(w_bytes, ++seed);
    const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
    GuardedInt8 input(in), weights(nolktest::dotTileOrder(w));
    GuardedInt32 mult(q.multipliers), shift(q.shifts), bias(q.bias);
    std::vector<int8_t> expected;
    for (int64_t p = 0; p < run.pixels; ++p) {
      Int8WindowCase pixel = c;
      pixel.x0 += p;
      const std::vector<int8_t> bytes = expectedBytes(pixel, in, w, q, 0);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    for (const auto& twin : nolktest::kernelTwins(convInt8ForNC8HW8Tile, convInt8SdotForNC8HW8Tile,
                                                  nolkllm::cpuHasDotProd())) {
      SCOPED_TRACE(twin.name);
      SentinelBuffer dst(static_cast<size_t>(8 * run.pixels));
      const nolktest::AbiReport r =
          callKernel(twin.fn, mult.data(), shift.data(), run.pixels, input.data() + inputOffset(c, 0, c.y0, c.x0),
                     weights.data(), dst.as<int8_t>(), bias.data(), c.zo, c.blocks, c.H * c.W * 8, c.kh, c.kw,
                     c.dh * c.W * 8, c.dw * 8);
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
    }
  }
}

}  // namespace
