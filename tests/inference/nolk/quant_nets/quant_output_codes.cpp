/*
 * Reads an output back as floats and maps each one to its code.
 */
#include "quant_output_codes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/classic_fixture/net_run.h"

namespace nolktest {

std::vector<int64_t> outputCodes(NolkLLMInstance& instance, const char* name, size_t count,
                                 const nolkfixture::QuantParams& q) {
  const std::vector<float> values = readOutput(instance, name, count);
  std::vector<int64_t> codes;
  for (size_t i = 0; i < count; ++i) {
    // For example, value 0.25 with scale 0.05 and zero point -3 gives 5 - 3 = 2.
    codes.push_back(std::lround(values[i] / q.scale) + q.zero_point);
    // The float must dequantise back to its code to within a thousandth of a scale step.
    EXPECT_NEAR(values[i], (codes.back() - q.zero_point) * q.scale, 1e-3 * q.scale) << name << " " << i;
  }
  return codes;
}

}  // namespace nolktest
