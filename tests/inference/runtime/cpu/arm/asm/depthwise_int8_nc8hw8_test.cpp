// The int8 depthwise tile kernel (4 output pixels per step along a row) against the int64 model,
// through the assembly harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "int8_kernel_io.h"
#include "tests/support/asm_harness/abi_call.h"

namespace {

using nolktest::BlockRequant;
using nolktest::callKernel;
using nolktest::GuardedInt32;
using nolktest::GuardedInt8;
using nolktest::RequantSet;
using nolktest::SentinelBuffer;

// `count` output pixels of one channel block along a row, a kh x kw kernel whose rows are dh input rows
// apart; `done` of them are written (whole steps of 4; none for count < 4 or an empty kernel). The input
// holds exactly the pixels read, its last byte at the guard page: width count + kw - 1 (extra pixels
// past a count that is not a multiple of 4 are allocated but not read).
struct DepthwiseTile {
  int64_t count, done, kh, kw, dh;
  int32_t zi, zo;
  RequantSet set;
};

std::string describe(const DepthwiseTile& c) {
  return "count " + std::to_string(c.count) + ", kernel " + std::to_string(c.kh) + "x" + std::to_string(c.kw) +
         ", row dilation " + std::to_string(c.dh) + ", zi " + std::to_string(c.zi) + ", zo " + std::to_string(c.zo);
}

const DepthwiseTile kCases[] = {
    {4, 4, 3, 3, 1, 0, 0, RequantSet::kTypical},
    {12, 12, 3, 3, 1, -128, 127, RequantSet::kTies},
    {8, 8, 3, 3, 2, 127, -128, RequantSet::kEdges},      // kernel rows two input rows apart
    {16, 16, 3, 3, 1, -5, 9, RequantSet::kEdges},
    {8, 8, 5, 5, 1, 3, -1, RequantSet::kTypical},       // other kernel sizes follow the same walk
    {4, 4, 1, 1, 1, 7, 0, RequantSet::kTies},
    {4, 4, 2, 7, 3, -77, 20, RequantSet::kTypical},
    {6, 4, 3, 3, 1, 1, 2, RequantSet::kTypical},        // not a multiple of 4: whole steps only
    {3, 0, 3, 3, 1, 1, 2, RequantSet::kTypical},        // below 4: nothing
    {8, 0, 0, 3, 1, 1, 2, RequantSet::kTypical},        // no kernel rows
    {8, 0, 3, 0, 1, 1, 2, RequantSet::kTypical},        // no kernel columns
};

TEST(DepthwiseInt8NC8HW8Tile4x8, MatchesTheModel) {
  uint32_t seed = 900;
  for (const DepthwiseTile& c : kCases) {
    SCOPED_TRACE(describe(c));
    const int64_t width = c.count + (c.kw > 0 ? c.kw - 1 : 0);
    const int64_t rows = c.kh > 0 ? (c.kh - 1) * c.dh + 1 : 1;
    const std::vector<int8_t> in = nolktest::randomInt8(static_cast<size_t>(rows * width * 8), ++seed);
    const std::vector<int8_t> w =
        nolktest::randomInt8(static_cast<size_t>(c.kh * c.kw > 0 ? c.kh * c.kw * 8 : 8), ++seed);
    const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
    GuardedInt8 input(in), weights(w);
    GuardedInt32 mult(q.multipliers), shift(q.shifts), bias(q.bias);
    const int64_t out_bytes = (c.done > 0 ? c.done : 4) * 8;
    SentinelBuffer dst(static_cast<size_t>(out_bytes));
    const nolktest::AbiReport r =
        callKernel(depthwiseInt8ForNC8HW8Tile4x8, dst.as<int8_t>(), input.data(), weights.data(), bias.data(), c.zo,
                   c.zi, c.count, 32, c.kw * 8, c.kh, c.kw, width * 8 * c.dh, 8, mult.data(), shift.data());
    EXPECT_TRUE(r.clean()) << r.problems;
    // A call that computes nothing leaves the buffer's fill.
    std::vector<int8_t> expected(static_cast<size_t>(out_bytes), static_cast<int8_t>(0xA5));
    for (int64_t p = 0; p < c.done; ++p) {
      for (int o = 0; o < 8; ++o) {
        int64_t acc = 0;
        for (int64_t ky = 0; ky < c.kh; ++ky) {
          for (int64_t kx = 0; kx < c.kw; ++kx) {
            acc += int64_t{w[(ky * c.kw + kx) * 8 + o]} * (in[(ky * c.dh * width + p + kx) * 8 + o] - int64_t{c.zi});
          }
        }
        expected[p * 8 + o] = nolktest::expectedByte(acc, q, o, c.zo);
      }
    }
    EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
  }
}

}  // namespace
