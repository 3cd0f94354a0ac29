#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>

#include "base/utils/cpu_features.h"
#include "tests/support/asm_harness/abi_call.h"
#include "tests/support/asm_harness/guarded_buffer.h"
#include "tests/support/asm_harness/kernel_twins.h"
#include "tests/support/asm_harness/sentinel_buffer.h"

extern "C" {
using SumKernel = int64_t(const uint8_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t);
SumKernel harness_sum_bytes, harness_fault_clobber_x19, harness_fault_clobber_d8, harness_fault_read_past_end,
    harness_fault_stack_slot, harness_fault_uncleared_register, harness_fault_moves_sp;
int64_t harness_fault_wide_count(const uint8_t*, int32_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                 int64_t, int64_t);
int64_t harness_weigh_args(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                           int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
void harness_copy_bytes(uint8_t* dst, const uint8_t* src, int64_t count);
void harness_fault_write_past_end(uint8_t* dst, const uint8_t* src, int64_t count);
int32_t harness_dot16(const int8_t* a, const int8_t* b);
int32_t harness_dot16_sdot(const int8_t* a, const int8_t* b);
}

namespace {

using nolktest::callKernel;
using nolktest::Guard;
using nolktest::GuardedBuffer;

constexpr int64_t kPlus = 1000;
constexpr int64_t kMinus = 7;
constexpr size_t kBytes = 13;

// 13 input bytes 1..13, ending (or starting) at a guard page.
struct SumInput {
  explicit SumInput(Guard side) : buffer(kBytes, side) {
    for (size_t i = 0; i < kBytes; ++i) buffer.data()[i] = static_cast<uint8_t>(i + 1);
    buffer.seal();
  }
  GuardedBuffer buffer;
  const int64_t expected = 91 + kPlus - kMinus;
};

template <typename Fn>
nolktest::AbiReport sum(Fn* kernel, SumInput& in) {
  return callKernel(kernel, in.buffer.data(), static_cast<int64_t>(kBytes), 2, 3, 4, 5, 6, 7, kPlus, kMinus);
}

// A kernel that keeps every rule passes with either guard side and returns its sum.
TEST(AsmHarness, CleanKernelPasses) {
  for (Guard side : {Guard::kAfter, Guard::kBefore}) {
    SumInput in(side);
    const nolktest::AbiReport r = sum(harness_sum_bytes, in);
    EXPECT_TRUE(r.clean()) << r.problems;
    EXPECT_EQ(static_cast<int64_t>(r.result), in.expected);
  }
  // All 16 arguments in their places: sum of k * (100 + k) for k = 1..16.
  const nolktest::AbiReport w = callKernel(harness_weigh_args, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                                           112, 113, 114, 115, 116);
  EXPECT_TRUE(w.clean()) << w.problems;
  EXPECT_EQ(static_cast<int64_t>(w.result), 15096);
  const uint8_t src[kBytes] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 255, 128, 1};
  nolktest::SentinelBuffer dst(kBytes);
  const nolktest::AbiReport r = callKernel(harness_copy_bytes, dst.data(), src, static_cast<int64_t>(kBytes));
  EXPECT_TRUE(r.clean()) << r.problems;
  EXPECT_EQ(dst.damage(), "");
  EXPECT_EQ(std::memcmp(dst.data(), src, kBytes), 0);
}

// Each deliberate fault is caught: as a broken register or stack rule, a fault at the guard page, or
// (for wrong values read from registers or slots) a wrong result.
TEST(AsmHarness, CatchesEveryDeliberateFault) {
  struct Case {
    const char* name;
    nolktest::AbiReport (*run)(SumInput&);
    const char* problem;  // expected in the report; null: the result must be wrong instead
  };
  const Case cases[] = {
      {"clobbers x19", [](SumInput& in) { return sum(harness_fault_clobber_x19, in); }, "x19 not preserved"},
      {"clobbers d8", [](SumInput& in) { return sum(harness_fault_clobber_d8, in); }, "d8 not preserved"},
      {"reads one byte past its input", [](SumInput& in) { return sum(harness_fault_read_past_end, in); },
       "memory fault"},
      {"moves sp", [](SumInput& in) { return sum(harness_fault_moves_sp, in); }, "sp not restored"},
      {"reads a 32-bit count as 64 bits",
       [](SumInput& in) {
         return callKernel(harness_fault_wide_count, in.buffer.data(), static_cast<int32_t>(kBytes), 2, 3, 4, 5, 6,
                           7, kPlus, kMinus);
       },
       "memory fault"},
      {"reads the wrong stack slots", [](SumInput& in) { return sum(harness_fault_stack_slot, in); }, nullptr},
      {"relies on a cleared register", [](SumInput& in) { return sum(harness_fault_uncleared_register, in); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SumInput in(Guard::kAfter);
    const nolktest::AbiReport r = c.run(in);
    if (c.problem != nullptr) {
      EXPECT_NE(r.problems.find(c.problem), std::string::npos) << r.problems;
    } else {
      EXPECT_NE(static_cast<int64_t>(r.result), in.expected);
    }
  }
}

TEST(AsmHarness, CatchesAWriteOutsideTheOutput) {
  const uint8_t src[kBytes] = {};
  nolktest::SentinelBuffer dst(kBytes);
  const nolktest::AbiReport r = callKernel(harness_fault_write_past_end, dst.data(), src, static_cast<int64_t>(kBytes));
  EXPECT_TRUE(r.clean()) << r.problems;
  EXPECT_EQ(dst.damage(), "written outside the output at byte offsets 13");
}

// Input bytes are sealed: a kernel writing into them faults.
TEST(AsmHarness, CatchesAWriteIntoASealedInput) {
  GuardedBuffer src(kBytes);
  src.seal();
  const uint8_t bytes[kBytes] = {};
  const nolktest::AbiReport r = callKernel(harness_copy_bytes, src.data(), bytes, static_cast<int64_t>(kBytes));
  EXPECT_NE(r.problems.find("memory fault"), std::string::npos) << r.problems;
}

// The dot-product twin, assembled from a -neondot file, runs only on a core that has it and then agrees
// with the plain twin, extremes included. On a core without it, calling the twin anyway is reported as
// an illegal instruction.
TEST(AsmHarness, RunsTheDotProductTwinOnlyWhereTheCoreHasIt) {
  GuardedBuffer a(16), b(16);
  for (int i = 0; i < 16; ++i) {
    a.as<int8_t>()[i] = static_cast<int8_t>(i % 2 == 0 ? -128 : 127 - 9 * i);
    b.as<int8_t>()[i] = static_cast<int8_t>(i % 3 == 0 ? -128 : 5 * i - 40);
  }
  int32_t expected = 0;
  for (int i = 0; i < 16; ++i) expected += a.as<int8_t>()[i] * b.as<int8_t>()[i];
  const auto twins = nolktest::kernelTwins(harness_dot16, harness_dot16_sdot, nolkllm::cpuHasDotProd());
  EXPECT_EQ(twins.size(), nolkllm::cpuHasDotProd() ? 2u : 1u);
  for (const auto& twin : twins) {
    SCOPED_TRACE(twin.name);
    const nolktest::AbiReport r = callKernel(twin.fn, a.as<const int8_t>(), b.as<const int8_t>());
    EXPECT_TRUE(r.clean()) << r.problems;
    EXPECT_EQ(static_cast<int32_t>(r.result), expected);
  }
  if (!nolkllm::cpuHasDotProd()) {
    const nolktest::AbiReport r = callKernel(harness_dot16_sdot, a.as<const int8_t>(), b.as<const int8_t>());
    EXPECT_NE(r.problems.find("illegal instruction"), std::string::npos) << r.problems;
  }
}

}  // namespace
