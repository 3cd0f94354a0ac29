// Inputs and output checks shared by the fp32 assembly kernel tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reference/nc4hw4_fp32_reference.h"
#include "tests/support/asm_harness/guarded_buffer.h"
#include "tests/support/asm_harness/sentinel_buffer.h"

namespace nolktest {

// `floats` floats in [-1, 1) from `seed`, ending at a guard page and read-only.
class GuardedFloats {
 public:
  GuardedFloats(size_t floats, uint32_t seed);
  const float* data() { return buffer_.as<const float>(); }

 private:
  GuardedBuffer buffer_;
};

// One float the kernel must write: its index in the output and its exact value.
struct ExpectedFloat {
  size_t index;
  nolkref::DoubleSum exact;
};

// The exact sum plus `bias`, then clamped as activation 1 (ReLU) or 2 (ReLU6) clamps; the clamp adds no
// rounding, so the magnitude stays the sum's.
nolkref::DoubleSum biasActivated(nolkref::DoubleSum s, float bias, int64_t activation);

// Empty when the output holds every expected float (up to fp32 rounding), all its other bytes kept their
// fill and the sentinels around it are intact; otherwise what differs.
std::string outputProblems(const SentinelBuffer& dst, const std::vector<ExpectedFloat>& expected);

}  // namespace nolktest
