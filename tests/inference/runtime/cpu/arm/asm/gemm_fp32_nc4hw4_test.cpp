// The fp32 GEMM kernels against the double model, through the assembly harness: inputs end at a
// guard page (the weights after the last block's, the skip of the last output block not included),
// outputs between sentinels, callee-saved registers checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fp32_kernel_io.h"
#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"
#include "tests/support/asm_harness/abi_call.h"

namespace {

using nolktest::callKernel;
using nolktest::ExpectedFloat;
using nolktest::GuardedFloats;
using nolktest::SentinelBuffer;

struct GemmCase {
  int64_t icB, ocB, pixels, wSkip;
  int64_t dstGap;  // floats between one output block's pixels and the next block's
  int64_t lanes = 4;  // input lanes the kernel multiplies: 3 leaves out lane 3
};

std::string describe(const GemmCase& c) {
  return "icB " + std::to_string(c.icB) + ", ocB " + std::to_string(c.ocB) + ", pixels " + std::to_string(c.pixels) +
         ", wSkip " + std::to_string(c.wSkip) + ", gap " + std::to_string(c.dstGap) + ", lanes " +
         std::to_string(c.lanes);
}

nolkref::DoubleSum asIs(int64_t, int64_t, nolkref::DoubleSum s) { return s; }

// Runs `call(dst, src, weights, dstStride)` on the case and checks the output and the call; output
// float `lane` of block j is finish(j, lane, exact sum).
template <typename Call, typename Finish = decltype(&asIs)>
void checkGemm(const GemmCase& c, Call call, Finish finish = asIs) {
  SCOPED_TRACE(describe(c));
  const int64_t weight_floats = c.icB == 0 ? 0 : (c.ocB - 1) * (16 * c.icB + c.wSkip) + 16 * c.icB;
  GuardedFloats src(static_cast<size_t>(c.icB * c.pixels * 4), 11);
  GuardedFloats weights(static_cast<size_t>(weight_floats), 12);
  const int64_t dst_stride = c.pixels * 4 + c.dstGap;
  SentinelBuffer dst(static_cast<size_t>(std::max<int64_t>(c.ocB * dst_stride, 4)) * sizeof(float));

  const nolktest::AbiReport r = call(dst.as<float>(), src.data(), weights.data(), dst_stride);
  EXPECT_TRUE(r.clean()) << r.problems;

  std::vector<ExpectedFloat> expected;
  if (c.icB > 0 && c.pixels > 0) {
    // Three lanes: the model's input has lane 3 cleared; the kernel read the values there.
    std::vector<float> model_src(src.data(), src.data() + c.icB * c.pixels * 4);
    for (size_t i = 3; c.lanes == 3 && i < model_src.size(); i += 4) model_src[i] = 0.0f;
    const std::vector<nolkref::DoubleSum> exact =
        nolkref::gemmNC4HW4(model_src.data(), weights.data(), c.icB, c.ocB, c.pixels, 4 * c.pixels, c.wSkip);
    for (int64_t j = 0; j < c.ocB; ++j) {
      for (int64_t i = 0; i < c.pixels * 4; ++i) {
        expected.push_back({static_cast<size_t>(j * dst_stride + i),
                            finish(j, i % 4, exact[static_cast<size_t>(j * c.pixels * 4 + i)])});
      }
    }
  }
  EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
}

// Input block counts 1-9 (the first block alone, whole pairs, a pair and one more), several output
// blocks, skipped weights and gaps between the output blocks.
TEST(GemmFp32NC4HW4, Tile16MatchesTheModel) {
  const GemmCase cases[] = {{1, 1, 16, 0, 0},  {2, 3, 16, 64, 4}, {3, 2, 16, 5, 0},
                            {4, 1, 16, 0, 12}, {5, 2, 16, 16, 0}, {9, 3, 16, 7, 4}};
  for (const GemmCase& c : cases) {
    checkGemm(c, [&](float* dst, const float* src, const float* w, int64_t dst_stride) {
      return callKernel(gemmFp32ForNC4HW4Tile16, dst, src, w, c.icB, dst_stride, c.ocB, c.wSkip);
    });
  }
}

// A bias form `kernel` on the case: each output block's bias, then the clamp of `activation`.
template <typename Kernel>
void checkBiasGemm(const GemmCase& c, Kernel kernel, int64_t activation) {
  SCOPED_TRACE("activation " + std::to_string(activation));
  GuardedFloats bias(static_cast<size_t>(4 * c.ocB), 13);
  const float* b = bias.data();
  checkGemm(
      c,
      [&](float* dst, const float* src, const float* w, int64_t dst_stride) {
        return callKernel(kernel, dst, src, w, c.icB, dst_stride, c.ocB, c.wSkip, b, activation);
      },
      [&](int64_t j, int64_t lane, nolkref::DoubleSum s) {
        return nolktest::biasActivated(s, b[4 * j + lane], activation);
      });
}

// The bias form: each output block's bias, then no clamp, ReLU, ReLU6, or no clamp for another code.
TEST(GemmFp32NC4HW4, Tile16BiasMatchesTheModel) {
  const GemmCase cases[] = {{1, 1, 16, 0, 0}, {2, 3, 16, 64, 4}, {5, 2, 16, 16, 0}, {4, 3, 16, 0, 12}};
  const int64_t activations[] = {0, 1, 2, 7};
  for (size_t k = 0; k < 4; ++k) checkBiasGemm(cases[k], gemmFp32ForNC4HW4Tile16Bias, activations[k]);
}

// The three-lane twins leave out lane 3 of every input pixel (and its weight row), which hold values
// here: with and without bias, over the block counts of the four-lane kernel.
TEST(GemmFp32NC4HW4, Tile16Lanes3MatchesTheModel) {
  const GemmCase cases[] = {{1, 1, 16, 0, 0, 3}, {2, 3, 16, 64, 4, 3}, {9, 2, 16, 0, 0, 3}, {5, 4, 16, 7, 12, 3}};
  const int64_t activations[] = {0, 1, 2, 7};
  for (size_t k = 0; k < 4; ++k) {
    const GemmCase& c = cases[k];
    checkGemm(c, [&](float* dst, const float* src, const float* w, int64_t dst_stride) {
      return callKernel(gemmFp32ForNC4HW4Tile16Lanes3, dst, src, w, c.icB, dst_stride, c.ocB, c.wSkip);
    });
    checkBiasGemm(c, gemmFp32ForNC4HW4Tile16Lanes3Bias, activations[k]);
  }
}

// Every pixel count to 23 (tiles of 8, one of 4, then singles) and none at all.
TEST(GemmFp32NC4HW4, VariableTileMatchesTheModel) {
  const int64_t blocks[] = {1, 2, 3, 5, 9};
  const int64_t skips[] = {0, 7, 64};
  for (int64_t pixels = 0; pixels <= 23; ++pixels) {
    const GemmCase c{blocks[pixels % 5], 1 + pixels % 3, pixels, skips[(pixels / 3) % 3], 4 * (pixels % 2)};
    checkGemm(c, [&](float* dst, const float* src, const float* w, int64_t dst_stride) {
      return callKernel(gemmFp32ForNC4HW4, dst, src, w, c.icB, dst_stride, c.ocB, c.pixels, c.wSkip);
    });
  }
}

// The bias form over tiles of 8, 4 and single pixels and up to two pairs of output blocks, each
// activation code (7: no clamp) in turn.
TEST(GemmFp32NC4HW4, VariableTileBiasMatchesTheModel) {
  const int64_t activations[] = {0, 1, 2, 7};
  for (int64_t pixels = 0; pixels <= 21; ++pixels) {
    const GemmCase c{1 + pixels % 4, 1 + pixels % 5, pixels, 7 * (pixels % 2), 4 * (pixels / 2 % 2)};
    const int64_t activation = activations[pixels % 4];
    SCOPED_TRACE("activation " + std::to_string(activation));
    GuardedFloats bias(static_cast<size_t>(4 * c.ocB), 13);
    const float* b = bias.data();
    checkGemm(
        c,
        [&](float* dst, const float* src, const float* w, int64_t dst_stride) {
          return callKernel(gemmFp32ForNC4HW4Bias, dst, src, w, c.icB, dst_stride, c.ocB, c.pixels, c.wSkip, b,
                            activation);
        },
        [&](int64_t j, int64_t lane, nolkref::DoubleSum s) {
          return nolktest::biasActivated(s, b[4 * j + lane], activation);
        });
  }
}

// One pixel; no input blocks writes nothing.
TEST(GemmFp32NC4HW4, Tile1MatchesTheModel) {
  const GemmCase cases[] = {{0, 3, 1, 0, 0}, {1, 1, 1, 0, 0}, {2, 4, 1, 64, 4}, {3, 2, 1, 5, 0}, {9, 3, 1, 0, 8}};
  for (const GemmCase& c : cases) {
    checkGemm(c, [&](float* dst, const float* src, const float* w, int64_t dst_stride) {
      return callKernel(gemmFp32ForNC4HW4Tile1, dst, src, w, c.icB, dst_stride, c.ocB, c.wSkip);
    });
  }
}

}  // namespace
