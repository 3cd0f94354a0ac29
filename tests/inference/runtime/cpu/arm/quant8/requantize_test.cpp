// The scalar and vector requantisation against the int64 model in reference/quant_reference.
#include "inference/runtime/cpu/arm/quant8/requantize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "reference/quant_reference.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct Input {
  int32_t acc, bias, multiplier, shift, zero_point;
};

// Both engine forms for up to 8 inputs at once (one NC8HW8 pixel of a block), int8 and uint8.
struct Outputs {
  std::vector<int> scalar_i8, vector_i8, scalar_u8, vector_u8;
};

// Runs the inputs in groups of eight lanes. A short last group repeats the last input in its empty
// lanes, so the vector loads always read eight values, but only lanes that hold real inputs are
// recorded. For example, 18 inputs give groups at 0, 8 and 16, and the third group records just 2
// lanes.
Outputs requantizeBoth(const std::vector<Input>& in) {
  Outputs out;
  for (size_t base = 0; base < in.size(); base += 8) {
    int32_t x[8], m[8], s[8];
    int16_t zo[8];
    for (size_t l = 0; l < 8; ++l) {
      const Input& v = in[std::min(base + l, in.size() - 1)];
      // The sum goes through uint32 so that overflow wraps instead of being undefined: kMax + 1
      // gives kMin, which the "wraps at 32 bits" row expects.
      x[l] = static_cast<int32_t>(static_cast<uint32_t>(v.acc) + static_cast<uint32_t>(v.bias));
      m[l] = v.multiplier;
      s[l] = v.shift;
      // The zero point is narrowed to int16 for the 16-bit lane load; every zero point used here
      // fits.
      zo[l] = static_cast<int16_t>(v.zero_point);
    }
    // requantLanes takes the multipliers and shifts of four lanes, so lo covers lanes 0-3 and hi
    // covers lanes 4-7.
    const nolkllm::RequantLanes lo = nolkllm::requantLanes(m, s), hi = nolkllm::requantLanes(m + 4, s + 4);
    int8_t i8[8];
    uint8_t u8[8];
    // The vector forms get the pre-summed x, while the scalar forms below get acc and bias
    // separately, so the wrapped sum is checked both ways.
    vst1_s8(i8, nolkllm::requantizeInt8x8(vld1q_s32(x), vld1q_s32(x + 4), lo, hi, vld1q_s16(zo)));
    vst1_u8(u8, nolkllm::requantizeUInt8x8(vld1q_s32(x), vld1q_s32(x + 4), lo, hi, vld1q_s16(zo)));
    for (size_t l = 0; l < 8 && base + l < in.size(); ++l) {
      const Input& v = in[base + l];
      out.scalar_i8.push_back(nolkllm::requantizeToInt8(v.acc, v.bias, v.multiplier, v.shift, v.zero_point));
      out.scalar_u8.push_back(nolkllm::requantizeToUInt8(v.acc, v.bias, v.multiplier, v.shift, v.zero_point));
      out.vector_i8.push_back(i8[l]);
      out.vector_u8.push_back(u8[l]);
    }
  }
  return out;
}

// Every engine form equals the reference for every input (zero points inside both byte ranges here
// or, per type, inside that type's range).
void expectMatchesReference(const std::vector<Input>& in, bool int8_zero_points, bool uint8_zero_points) {
  const Outputs out = requantizeBoth(in);
  int failures = 0;
  // Each input adds at most 1 per type, when either form differs. The loop stops once 10 failures
  // pile up, so a systematic error does not flood the log.
  for (size_t i = 0; i < in.size() && failures < 10; ++i) {
    const Input& v = in[i];
    if (int8_zero_points) {
      const int64_t want = nolkref::requantizeInt8(v.acc, v.bias, v.multiplier, v.shift, v.zero_point);
      failures += out.scalar_i8[i] != want || out.vector_i8[i] != want;
      EXPECT_EQ(out.scalar_i8[i], want) << "int8 scalar, acc " << v.acc << " bias " << v.bias << " M " << v.multiplier
                                        << " s " << v.shift << " zo " << v.zero_point;
      EXPECT_EQ(out.vector_i8[i], want) << "int8 vector, acc " << v.acc << " bias " << v.bias << " M " << v.multiplier
                                        << " s " << v.shift << " zo " << v.zero_point;
    }
    if (uint8_zero_points) {
      const int64_t want = nolkref::requantizeUInt8(v.acc, v.bias, v.multiplier, v.shift, v.zero_point);
      failures += out.scalar_u8[i] != want || out.vector_u8[i] != want;
      EXPECT_EQ(out.scalar_u8[i], want) << "uint8 scalar, acc " << v.acc << " bias " << v.bias << " M "
                                        << v.multiplier << " s " << v.shift << " zo " << v.zero_point;
      EXPECT_EQ(out.vector_u8[i], want) << "uint8 vector, acc " << v.acc << " bias " << v.bias << " M "
                                        << v.multiplier << " s " << v.shift << " zo " << v.zero_point;
    }
  }
}

// The edge table: each row with the bytes the arithmetic must give, for both types.
TEST(Requantize, EdgeTable) {
  struct Row {
    const char* what;
    Input in;
    int int8, uint8;
  };
  const int32_t half = 1 << 30;  // M = 2^30 halves x
  // Worked rows: "negative shift scales up first" gives 10 * 2^2 = 40, halved by M to 20, plus zo
  // 10 gives 30. "negative shift, negative value" gives -7 * 2 = -14, halved to -7, plus 10 gives
  // 3.
  const Row rows[] = {
      {"acc + bias = 0 gives zo", {123456, -123456, 1234567890, 5, 9}, 9, 9},
      {"M = 0 gives zo", {99999, 17, 0, 3, 9}, 9, 9},
      {"tie 1/2 away from zero", {1, 0, kMax, 1, 10}, 11, 11},
      {"tie -1/2 away from zero", {-1, 0, kMax, 1, 10}, 9, 9},
      {"tie 3/2 away from zero", {3, 0, kMax, 1, 10}, 12, 12},
      {"tie -3/2 away from zero", {-3, 0, kMax, 1, 10}, 8, 8},
      {"s = 0 leaves a negative value alone", {-5, 0, kMax, 0, 10}, 5, 5},
      {"beyond 16 bits saturates high", {1 << 30, 0, kMax, 0, 10}, 127, 255},
      {"beyond 16 bits saturates low", {-(1 << 30), 0, kMax, 0, 10}, -128, 0},
      {"acc + bias wraps at 32 bits", {kMax, 1, kMax, 31, 10}, 9, 9},
      {"largest multiplier, largest shift", {kMin, 0, kMax, 31, 10}, 9, 9},
      {"M = 2^30, s = 30", {kMax, 0, half, 30, 10}, 11, 11},
      {"negative shift scales up first", {10, 0, half, -2, 10}, 30, 30},
      {"negative shift, negative value", {-7, 0, half, -1, 10}, 3, 3},
      {"negative shift saturates before the multiply", {1 << 30, 0, half, -4, 10}, 127, 255},
      {"shift beyond 31 rounds to 0", {kMax, 0, kMax, 40, 10}, 10, 10},
      {"shift far below 0 saturates", {1, 0, half, -1000, 10}, 127, 255},
      {"zero point at the int8 extremes", {-300, 0, kMax, 0, -128}, -128, 0},
  };
  std::vector<Input> inputs;
  for (const Row& r : rows) inputs.push_back(r.in);
  // All rows go through one call, so row i lands in lane i % 8 of group i / 8. The 18 rows leave
  // the last group padded.
  const Outputs out = requantizeBoth(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Input& v = rows[i].in;
    // The reference is held to the table as well, so it cannot drift along with the engine.
    EXPECT_EQ(nolkref::requantizeInt8(v.acc, v.bias, v.multiplier, v.shift, v.zero_point), rows[i].int8);
    EXPECT_EQ(out.scalar_i8[i], rows[i].int8);
    EXPECT_EQ(out.vector_i8[i], rows[i].int8);
    EXPECT_EQ(nolkref::requantizeUInt8(v.acc, v.bias, v.multiplier, v.shift, v.zero_point), rows[i].uint8);
    EXPECT_EQ(out.scalar_u8[i], rows[i].uint8);
    EXPECT_EQ(out.vector_u8[i], rows[i].uint8);
  }
}

// Random inputs over the whole ranges, plus constructed exact ties of large values (a float emulation
// of the rounding fails those) and multipliers and shifts at their extremes, lanes mixing all of them.
TEST(Requantize, MatchesReferenceOnRandomInputs) {
  // The fixed seed keeps the inputs the same on every run.
  std::mt19937 rng(41);
  std::uniform_int_distribution<int32_t> any32(kMin, kMax);
  std::uniform_int_distribution<int32_t> small(-70000, 70000);
  std::uniform_int_distribution<int32_t> multiplier(0, kMax);
  // The shift range goes past -31..31 on purpose, to reach the out-of-range shift handling.
  std::uniform_int_distribution<int32_t> shift(-40, 34);
  // Cases 0 and 1 (10% each) force an extreme multiplier or shift, 2 and 3 (20%) build a tie, 4
  // (10%) uses small acc and bias, and the remaining 50% stay fully random.
  std::uniform_int_distribution<int> pick(0, 9);
  const int32_t extreme_m[] = {0, 1, 1 << 30, kMax};
  const int32_t extreme_s[] = {0, 1, 30, 31, -1, -31};
  for (bool signed_zo : {true, false}) {
    std::uniform_int_distribution<int32_t> zero_point(signed_zo ? -128 : 0, signed_zo ? 127 : 255);
    std::vector<Input> in;
    for (int i = 0; i < 12000; ++i) {
      Input v{any32(rng), any32(rng), multiplier(rng), shift(rng), zero_point(rng)};
      switch (pick(rng)) {
        case 0:
          v.multiplier = extreme_m[rng() % 4];
          break;
        case 1:
          v.shift = extreme_s[rng() % 6];
          break;
        case 2:
        case 3: {
          // y = k * 2^s + 2^(s-1) exactly: x = 2y with M = 2^30 (a halving multiply).
          const int s = 1 + static_cast<int>(rng() % 28);
          // Since |k| <= 2^(29-s), |x| stays below 2^30 + 2^28, inside int32. k keeps the sign of
          // the draw, so ties below zero are covered too. For example, s = 3 and k = 5 give x =
          // 88, which halves to 44, and 44 / 8 = 5.5 is an exact tie.
          const int64_t k = static_cast<int64_t>(small(rng)) % ((int64_t{1} << (29 - s)) + 1);
          v.acc = static_cast<int32_t>(2 * (k * (int64_t{1} << s) + (int64_t{1} << (s - 1))));
          v.bias = 0;
          v.multiplier = 1 << 30;
          v.shift = s;
          break;
        }
        case 4:
          v.acc = small(rng);
          v.bias = small(rng);
          break;
        default:
          break;
      }
      in.push_back(v);
    }
    // Each pass draws zero points from one type's range, so only that type is checked against the
    // reference.
    expectMatchesReference(in, signed_zo, !signed_zo);
  }
}

}  // namespace
