// lstmGatesGemvFp32 against the double model, through the assembly harness: every input ends at a guard
// page, the output lies between sentinels, callee-saved registers are checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fp32_kernel_io.h"
#include "inference/runtime/cpu/arm/asm/lstm_gates_kernel.h"
#include "reference/lstm_fp32_reference.h"
#include "tests/support/asm_harness/abi_call.h"

namespace {

using nolktest::callKernel;
using nolktest::ExpectedFloat;
using nolktest::GuardedFloats;
using nolktest::SentinelBuffer;

struct GatesCase {
  uint64_t inBlocks, hiddenBlocks, rowBlocks;
};

// Single blocks, several of each, more hidden than input blocks and the reverse; a zero count writes
// nothing.
TEST(LstmGatesGemvFp32, MatchesTheModel) {
  const GatesCase cases[] = {{1, 1, 1}, {2, 1, 3}, {3, 2, 2}, {1, 4, 5}, {5, 3, 4},
                             {0, 2, 2}, {2, 0, 2}, {2, 2, 0}};
  for (const GatesCase& c : cases) {
    SCOPED_TRACE("in " + std::to_string(c.inBlocks) + ", hidden " + std::to_string(c.hiddenBlocks) + ", rows " +
                 std::to_string(c.rowBlocks));
    GuardedFloats x(4 * c.inBlocks, 1);
    GuardedFloats h(4 * c.hiddenBlocks, 2);
    GuardedFloats w_in(16 * c.inBlocks * c.rowBlocks, 3);
    GuardedFloats w_rec(16 * c.hiddenBlocks * c.rowBlocks, 4);
    GuardedFloats bias(4 * c.rowBlocks, 5);
    SentinelBuffer out(4 * (c.rowBlocks + 1) * sizeof(float));

    const nolktest::AbiReport r = callKernel(lstmGatesGemvFp32, out.as<float>(), x.data(), w_in.data(), bias.data(),
                                             h.data(), c.inBlocks, c.hiddenBlocks, w_rec.data(), c.rowBlocks);
    EXPECT_TRUE(r.clean()) << r.problems;

    std::vector<ExpectedFloat> expected;
    if (c.inBlocks > 0 && c.hiddenBlocks > 0) {
      const std::vector<nolkref::DoubleSum> exact =
          nolkref::lstmGates(x.data(), w_in.data(), bias.data(), h.data(), static_cast<int64_t>(c.inBlocks),
                             static_cast<int64_t>(c.hiddenBlocks), w_rec.data(), static_cast<int64_t>(c.rowBlocks));
      for (size_t i = 0; i < exact.size(); ++i) expected.push_back({i, exact[i]});
    }
    EXPECT_EQ(nolktest::outputProblems(out, expected), "");
  }
}

}  // namespace
