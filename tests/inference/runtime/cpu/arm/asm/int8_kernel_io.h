// Inputs, per-channel requantisation sets and the expected bytes shared by the int8 assembly kernel
// tests. Expected bytes come from the int64 model (reference/quant_reference.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/asm_harness/guarded_buffer.h"
#include "tests/support/asm_harness/sentinel_buffer.h"

namespace nolktest {

// Random int8 values where about one in eight is an extreme (-128 or 127).
std::vector<int8_t> randomInt8(size_t count, uint32_t seed);

// Bytes that end at a guard page and are read-only.
class GuardedInt8 {
 public:
  explicit GuardedInt8(const std::vector<int8_t>& bytes);
  const int8_t* data() { return buffer_.as<const int8_t>(); }

 private:
  GuardedBuffer buffer_;
};

// One output block's 8 multipliers, shifts and biases (int32 each), in guarded memory.
struct BlockRequant {
  std::vector<int32_t> multipliers, shifts, bias;
};

enum class RequantSet {
  kTypical,  // multipliers near 2^31, shifts 6-12 and 40, small biases: outputs spread over the byte range
  kEdges,    // M in {0, 1, 2^30, 2^31 - 1}, shifts 0, 1, 30, 31, 40, negative ones, biases near 2^31
  kTies,     // small multipliers and shifts 1-3: many exact halves before the rounding shift, few saturate
};
BlockRequant blockRequant(RequantSet set, uint32_t seed);

class GuardedInt32 {
 public:
  explicit GuardedInt32(const std::vector<int32_t>& values);
  const int32_t* data() { return buffer_.as<const int32_t>(); }

 private:
  GuardedBuffer buffer_;
};

// 64-byte taps of natural weights (byte 8i + o: input channel i, output channel o) in the dot-product
// tile order: four 16-byte groups (channels 0-3 / 4-7 of input channels 0-3, then of 4-7), byte
// 4 * (o % 4) + i % 4 within a group.
std::vector<int8_t> dotTileOrder(const std::vector<int8_t>& w);

// The byte of channel o (0..7) for the int32 sum acc, through the int64 model.
int8_t expectedByte(int64_t acc, const BlockRequant& q, int o, int32_t output_zero_point);

// Empty when dst holds exactly `expected` and its sentinels are intact; otherwise what differs.
std::string bytesProblems(const SentinelBuffer& dst, const std::vector<int8_t>& expected);

}  // namespace nolktest
