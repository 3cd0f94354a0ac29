// The int8 GEMM kernels (1x8, 2x8, Tile8x8 and their dot-product twins) against the int64 model,
// through the assembly harness: every input ends at a guard page, outputs sit between sentinels, the
// calling standard is checked, and the dot-product twins run where the core has them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"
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

// Natural weights of one output block: w[k * 8 + o] for depth position k and output channel o.
using BlockWeights = std::vector<int8_t>;

// The packed GEMM order: per 16-deep step, byte 16 * o + kk = w[16 * step + kk][o].
std::vector<int8_t> packGemm(const BlockWeights& w, int64_t depth) {
  std::vector<int8_t> packed(static_cast<size_t>(depth * 8));
  for (int64_t k = 0; k < depth; ++k) {
    for (int o = 0; o < 8; ++o) packed[(k / 16) * 128 + o * 16 + k % 16] = w[k * 8 + o];
  }
  return packed;
}

int64_t dotSum(const std::vector<int8_t>& row, const BlockWeights& w, int64_t depth, int o, int32_t zi = 0) {
  int64_t acc = 0;
  for (int64_t k = 0; k < depth; ++k) acc += (int64_t{row[k]} - zi) * w[k * 8 + o];
  return acc;
}

struct Int8GemmCase {
  int64_t depth;
  RequantSet set;
  int32_t zo;
  int8_t fill;  // non-zero: every input and weight byte holds it
};

std::string describe(const Int8GemmCase& c) {
  return "depth " + std::to_string(c.depth) + ", set " + std::to_string(static_cast<int>(c.set)) + ", zo " +
         std::to_string(c.zo) + ", fill " + std::to_string(c.fill);
}

const Int8GemmCase kGemmCases[] = {
    {16, RequantSet::kTypical, 0, 0},     {32, RequantSet::kTies, -5, 0},   {48, RequantSet::kEdges, 127, 0},
    {112, RequantSet::kTypical, -128, 0}, {256, RequantSet::kEdges, 3, 0},     {1024, RequantSet::kTies, 9, 0},
    // Every byte -128: each 16-bit lane of the two-products scheme holds 2 * 16384, which must not wrap.
    {16, RequantSet::kTypical, 0, -128},  {1024, RequantSet::kTypical, 0, -128}, {64, RequantSet::kTypical, 0, 127},
};

std::vector<int8_t> caseBytes(const Int8GemmCase& c, size_t count, uint32_t seed) {
  return c.fill != 0 ? std::vector<int8_t>(count, c.fill) : nolktest::randomInt8(count, seed);
}

using GemmKernel = void(int64_t, const int8_t* const*, const int8_t*, int8_t*, int32_t, const int32_t*,
                        const int32_t*, const int32_t*);

// rows_per_call 1 or 2: the 1x8 or 2x8 pair.
void checkGemmPair(GemmKernel* plain, GemmKernel* dot, int rows_per_call) {
  uint32_t seed = 1;
  for (const Int8GemmCase& c : kGemmCases) {
    SCOPED_TRACE(describe(c));
    const BlockWeights w = caseBytes(c, static_cast<size_t>(c.depth * 8), ++seed);
    const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
    std::vector<std::vector<int8_t>> rows;
    for (int r = 0; r < rows_per_call; ++r) rows.push_back(caseBytes(c, static_cast<size_t>(c.depth), ++seed));
    std::vector<int8_t> expected;
    for (const auto& row : rows) {
      for (int o = 0; o < 8; ++o) expected.push_back(nolktest::expectedByte(dotSum(row, w, c.depth, o), q, o, c.zo));
    }
    GuardedInt8 weights(packGemm(w, c.depth));
    GuardedInt8 row0(rows[0]);
    GuardedInt8 row1(rows.back());
    const int8_t* row_ptrs[2] = {row0.data(), row1.data()};
    GuardedInt32 mult(q.multipliers), shift(q.shifts), bias(q.bias);
    for (const auto& twin : nolktest::kernelTwins(plain, dot, nolkllm::cpuHasDotProd())) {
      SCOPED_TRACE(twin.name);
      SentinelBuffer dst(static_cast<size_t>(8 * rows_per_call));
      const nolktest::AbiReport r = callKernel(twin.fn, c.depth, static_cast<const int8_t* const*>(row_ptrs),
                                               weights.data(), dst.as<int8_t>(), c.zo, mult.data(), shift.data(),
                                               bias.data());
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
    }
  }
}

TEST(GemmInt8NC8HW8, OneRowMatchesTheModel) {
  checkGemmPair(gemmInt8ForNC8HW8_1x8, gemmInt8SdotForNC8HW8_1x8, 1);
}

// The second row's 8 bytes follow the first row's.
TEST(GemmInt8NC8HW8, TwoRowsMatchTheModel) {
  checkGemmPair(gemmInt8ForNC8HW8_2x8, gemmInt8SdotForNC8HW8_2x8, 2);
}

struct TileCase {
  int64_t depth;  // 8-deep steps; a remainder is not read
  RequantSet set;
  int32_t zi, zo;
  int8_t fill;
};

// Depths 8..1024 with 12 (one step, the remainder unread) and 4 (no step: the requantised bias); zero
// points at their extremes; an input equal to the zero point gives the requantised bias as well.
const TileCase kTileCases[] = {
    {8, RequantSet::kTypical, 0, 0, 0},        {16, RequantSet::kTies, -128, 5, 0},
    {24, RequantSet::kEdges, 127, -128, 0},    {12, RequantSet::kTypical, 3, 127, 0},
    {4, RequantSet::kTypical, 3, -7, 0},       {256, RequantSet::kTies, -9, 2, 0},
    {1024, RequantSet::kEdges, -128, 0, 0},    {72, RequantSet::kTypical, -128, 0, -128},
    {64, RequantSet::kTypical, 127, 1, 127},   {520, RequantSet::kTypical, 1, -1, 0},
};

TEST(GemmInt8NC8HW8, Tile8x8MatchesTheModel) {
  uint32_t seed = 100;
  for (const TileCase& c : kTileCases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", zi " + std::to_string(c.zi) + ", zo " +
                 std::to_string(c.zo) + ", fill " + std::to_string(c.fill));
    const int64_t steps = c.depth / 8;
    const size_t bytes = static_cast<size_t>(steps * 64);
    const BlockWeights w = c.fill != 0 ? BlockWeights(bytes, c.fill) : nolktest::randomInt8(bytes, ++seed);
    const std::vector<int8_t> tile = c.fill != 0 ? std::vector<int8_t>(bytes, c.fill) : nolktest::randomInt8(bytes, ++seed);
    const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
    // Pixel p's row: input channel k of pixel p is tile byte (k / 8) * 64 + 8 * p + k % 8.
    std::vector<int8_t> expected;
    std::vector<int32_t> folded(q.bias);
    for (int p = 0; p < 8; ++p) {
      std::vector<int8_t> row(static_cast<size_t>(steps * 8));
      for (int64_t k = 0; k < steps * 8; ++k) row[k] = tile[(k / 8) * 64 + 8 * p + k % 8];
      for (int o = 0; o < 8; ++o) {
        expected.push_back(nolktest::expectedByte(dotSum(row, w, steps * 8, o, c.zi), q, o, c.zo));
      }
    }
    for (int o = 0; o < 8; ++o) {
      int64_t sum = 0;
      for (int64_t k = 0; k < steps * 8; ++k) sum += w[k * 8 + o];
      folded[o] = static_cast<int32_t>(static_cast<uint32_t>(q.bias[o]) - static_cast<uint32_t>(c.zi * sum));
    }
    GuardedInt8 tile_in(tile), weights(w), dot_weights(nolktest::dotTileOrder(w));
    GuardedInt32 mult(q.multipliers), shift(q.shifts), bias(q.bias), folded_bias(folded);
    {
      SentinelBuffer dst(64);
      const nolktest::AbiReport r = callKernel(gemmInt8ForNC8HW8Tile8x8, mult.data(), shift.data(), c.depth,
                                               tile_in.data(), weights.data(), dst.as<int8_t>(), bias.data(), c.zi,
                                               c.zo);
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
    }
    if (nolkllm::cpuHasDotProd()) {
      SCOPED_TRACE("dot");
      SentinelBuffer dst(64);
      const nolktest::AbiReport r = callKernel(gemmInt8SdotForNC8HW8Tile8x8, mult.data(), shift.data(), c.depth,
                                               tile_in.data(), dot_weights.data(), dst.as<int8_t>(),
                                               folded_bias.data(), c.zo);
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
    }
  }
}


struct BlocksCase {
  int64_t in_blocks, out_blocks;
  RequantSet set;  // right shifts only
  int32_t zo;
  int8_t fill;
};

// One to three output blocks over 1..17 input blocks (turns of 8 and single blocks); the dst blocks
// lie 128 bytes apart, so the 64 bytes between them must stay untouched.
const BlocksCase kBlocksCases[] = {
    {1, 1, RequantSet::kTypical, 0, 0},   {8, 2, RequantSet::kTies, -128, 0}, {9, 3, RequantSet::kTypical, 127, 0},
    {17, 2, RequantSet::kTies, 5, 0},     {3, 1, RequantSet::kTypical, 0, -128}, {16, 1, RequantSet::kTypical, -3, 127},
};

TEST(GemmInt8NC8HW8, Tile8x8BlocksMatchesTheModel) {
  if (!nolkllm::cpuHasDotProd()) GTEST_SKIP() << "no dot product on this core";
  constexpr int64_t kPixels = 24, kFirst = kPixels - 8, kDstStride = 128;
  uint32_t seed = 300;
  for (const BlocksCase& c : kBlocksCases) {
    SCOPED_TRACE("in " + std::to_string(c.in_blocks) + ", out " + std::to_string(c.out_blocks) + ", zo " +
                 std::to_string(c.zo) + ", fill " + std::to_string(c.fill));
    const int64_t depth = 8 * c.in_blocks;
    // The image's blocks of kPixels pixels; the tile is its last 8 pixels, so every read of the last
    // block ends at the guard page.
    const size_t image_bytes = static_cast<size_t>(c.in_blocks * kPixels * 8);
    const std::vector<int8_t> image =
        c.fill != 0 ? std::vector<int8_t>(image_bytes, c.fill) : nolktest::randomInt8(image_bytes, ++seed);
    std::vector<int32_t> multipliers, shifts, bias;
    std::vector<int8_t> dot_weights, expected(static_cast<size_t>(c.out_blocks * kDstStride), int8_t(0xA5));
    for (int64_t ob = 0; ob < c.out_blocks; ++ob) {
      const size_t bytes = static_cast<size_t>(depth * 8);
      const BlockWeights w = c.fill != 0 ? BlockWeights(bytes, c.fill) : nolktest::randomInt8(bytes, ++seed);
      const BlockRequant q = nolktest::blockRequant(c.set, ++seed);
      for (int p = 0; p < 8; ++p) {
        std::vector<int8_t> row(static_cast<size_t>(depth));
        for (int64_t k = 0; k < depth; ++k) row[k] = image[((k / 8) * kPixels + kFirst + p) * 8 + k % 8];
        for (int o = 0; o < 8; ++o) expected[ob * kDstStride + 8 * p + o] = nolktest::expectedByte(dotSum(row, w, depth, o), q, o, c.zo);
      }
      const std::vector<int8_t> dot = nolktest::dotTileOrder(w);
      dot_weights.insert(dot_weights.end(), dot.begin(), dot.end());
      multipliers.insert(multipliers.end(), q.multipliers.begin(), q.multipliers.end());
      shifts.insert(shifts.end(), q.shifts.begin(), q.shifts.end());
      bias.insert(bias.end(), q.bias.begin(), q.bias.end());
    }
    ASSERT_TRUE(nolkllm::rightShiftsOnly(shifts.data(), static_cast<int64_t>(shifts.size())));
    GuardedInt8 in(image), weights(dot_weights);
    GuardedInt32 mult(multipliers), shift(shifts), folded_bias(bias);
    SentinelBuffer dst(expected.size());
    const nolktest::AbiReport r =
        callKernel(gemmInt8SdotForNC8HW8Tile8x8Blocks, mult.data(), shift.data(), c.in_blocks, in.data() + kFirst * 8,
                   weights.data(), dst.as<int8_t>(), folded_bias.data(), c.zo, c.out_blocks, kPixels * 8, kDstStride);
    EXPECT_TRUE(r.clean()) << r.problems;
    EXPECT_EQ(nolktest::bytesProblems(dst, expected), "");
  }
}

}  // namespace
