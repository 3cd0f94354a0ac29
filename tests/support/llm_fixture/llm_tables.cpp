/*
 * Computes the four lookup tables by visiting fp16 bit patterns in turn. Each pattern is turned
 * into a float, and the float and the fp16-rounded GELU, SiLU and exp of it are stored at the
 * offsets the weights format header defines. The block is built on the first call to llmTableBlock
 * and shared after that. All conversions go through the __fp16 type.
 */
#include "tests/support/llm_fixture/llm_tables.h"

#include <cmath>
#include <cstring>

#include "inference/core/llm/llm_weights_format.h"

namespace nolktest {

namespace {

using namespace nolkllm::llm_weights;

// Conversions go through the AArch64 half type: FCVT is part of the base architecture.
uint16_t doubleToHalf(double value) {
  __fp16 h = static_cast<__fp16>(value);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

void put(std::string* block, size_t offset, const void* value, size_t size) {
  std::memcpy(&(*block)[offset], value, size);
}

std::string computeTableBlock() {
  std::string block(kTableSectionSize, '\0');
  // The index itself is the fp16 argument, so NaN and infinity patterns also pass through the
  // reference functions.
  for (int i = 0; i < kTableEntries; ++i) {
    uint16_t bits = static_cast<uint16_t>(i);
    float x = halfToFloat(bits);
    uint16_t gelu = doubleToHalf(geluReference(x));
    uint16_t silu = doubleToHalf(siluReference(x));
    uint16_t ex = doubleToHalf(std::exp(static_cast<double>(x)));
    put(&block, kTableF16ToF32Offset + 4 * i, &x, 4);
    put(&block, kTableGeluF16Offset + 2 * i, &gelu, 2);
    put(&block, kTableSiluF16Offset + 2 * i, &silu, 2);
    put(&block, kTableExpF16Offset + 2 * i, &ex, 2);
  }
  return block;
}

}  // namespace

uint16_t floatToHalf(float value) { return doubleToHalf(value); }

float halfToFloat(uint16_t bits) {
  __fp16 h;
  std::memcpy(&h, &bits, sizeof h);
  return static_cast<float>(h);
}

double geluReference(double x) {
  // Without this branch, -inf gives 0.5 * -inf * (1 + erf(-inf)) = -inf * 0 = NaN; the branch
  // returns -0 instead.
  if (std::isinf(x)) return x > 0 ? x : -0.0;
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

double siluReference(double x) {
  // At -inf, exp(-x) is inf and -inf / inf is NaN, so the branch returns -0 for it.
  if (std::isinf(x)) return x > 0 ? x : -0.0;
  return x / (1.0 + std::exp(-x));
}

const std::string& llmTableBlock() {
  // A function-local static is initialised once, even with concurrent first calls, and then
  // reused.
  static const std::string block = computeTableBlock();
  return block;
}

}  // namespace nolktest
