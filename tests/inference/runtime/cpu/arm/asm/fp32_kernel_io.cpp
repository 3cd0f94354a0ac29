/*
 * Fills read-only, guard-paged fp32 inputs with seeded random values and checks a kernel's output
 * buffer against exact double sums. It flags wrong floats, stray writes to floats no expected
 * value claims, and sentinel damage.
 */
#include "fp32_kernel_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

namespace nolktest {
namespace {

constexpr uint8_t kFill = 0xA5;  // SentinelBuffer's default fill
constexpr int kMaxReported = 8;

}  // namespace

// A request for zero floats still allocates and fills one float.
GuardedFloats::GuardedFloats(size_t floats, uint32_t seed) : buffer_(std::max<size_t>(floats, 1) * sizeof(float)) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  float* f = buffer_.as<float>();
  for (size_t i = 0; i < buffer_.size() / sizeof(float); ++i) f[i] = value(rng);
  buffer_.seal();
}

nolkref::DoubleSum biasActivated(nolkref::DoubleSum s, float bias, int64_t activation) {
  s.value += bias;
  // The bias counts as one more addend of the exact sum.
  s.magnitude += std::abs(bias);
  s.terms += 1;
  // Other codes, such as 0 or 7, leave the value unclamped; for example, 7.5 under activation 2
  // becomes 6.
  if (activation == 1 || activation == 2) s.value = std::max(s.value, 0.0);
  if (activation == 2) s.value = std::min(s.value, 6.0);
  return s;
}

std::string outputProblems(const SentinelBuffer& dst, const std::vector<ExpectedFloat>& expected) {
  std::ostringstream out;
  int reported = 0;
  const size_t floats = dst.size() / sizeof(float);
  std::vector<bool> written(floats, false);
  for (const ExpectedFloat& e : expected) {
    // Marking the index keeps the second pass from reporting this float as a stray write.
    written[e.index] = true;
    float got;
    std::memcpy(&got, dst.data() + e.index * sizeof(float), sizeof(float));
    // Through short-circuiting, only a mismatch advances the count, so at most kMaxReported lines
    // are printed.
    if (!nolkref::withinFp32Rounding(got, e.exact) && reported++ < kMaxReported) {
      out << "float " << e.index << ": " << got << ", expected " << e.exact.value << "\n";
    }
  }
  for (size_t i = 0; i < floats; ++i) {
    if (written[i]) continue;
    const uint8_t* b = dst.data() + i * sizeof(float);
    // Any byte that no longer holds the fill counts as a write.
    if (std::any_of(b, b + sizeof(float), [](uint8_t v) { return v != kFill; }) && reported++ < kMaxReported) {
      out << "float " << i << " written, outside the output\n";
    }
  }
  const std::string damage = dst.damage();
  if (!damage.empty()) out << "sentinels written: " << damage << "\n";
  return out.str();
}

}  // namespace nolktest
