// Equal (op 56), fp32: element by element in both layouts, and inputs of different shapes refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/log/nolk_log.h"
#include "tests/support/classic_fixture/fp32_op_run.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicOpHarness;

// Builds a one-layer Equal net whose inputs have shapes a and b; the output takes a's shape, so a
// mismatch only shows at forward.
nolktest::ClassicModel equalModel(const std::vector<int32_t>& a, const std::vector<int32_t>& b, uint8_t format) {
  nolktest::ClassicLayer op;
  op.name = "eq";
  op.type = "Equal";
  op.op_type = 56;
  op.outputs = {a};
  nolktest::ClassicModel model = nolktest::oneLayerModel({a, b}, op);
  model.data_format = format;
  return model;
}

TEST(EqualCPU, OneWhereEqualInBothLayouts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each pair probes one comparison rule: -0 equals 0 and gives 1, NaN never equals itself and
  // gives 0, and 7.5 against -7.5 gives 0.
  const std::vector<float> a = {1.0f, 2.0f, -0.0f, nan, 5.0f, 7.5f, 1e30f};
  const std::vector<float> b = {1.0f, 3.0f, 0.0f, nan, 5.0f, -7.5f, 1e30f};
  const std::vector<float> want = {1, 0, 1, 0, 1, 0, 1};
  for (uint8_t format : {uint8_t{2}, uint8_t{0}}) {
    SCOPED_TRACE(int(format));
    ClassicOpHarness h(equalModel({1, 7, 1, 1}, {1, 7, 1, 1}, format));
    ASSERT_EQ(h.status(), 0);
    // Format 2 runs blocks of 4 channels, so seven channels leave one padding lane; format 0 runs
    // plain NCHW with a block of 1.
    const auto run = nolktest::runFp32(h, {{"data0", {1, 7, 1, 1}, a}, {"data1", {1, 7, 1, 1}, b}}, "eq",
                                       format == 2 ? 4 : 1);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.guard_intact);
    EXPECT_EQ(run.nchw, want);
  }
}

TEST(EqualCPU, DifferentShapesFailTheForward) {
  const int saved = *nolkllm::getLogLevel();
  *nolkllm::getLogLevel() = 4;
  // Channels 2 and 3 differ, yet creation still succeeds; the refusal comes only at forward.
  ClassicOpHarness h(equalModel({1, 2, 1, 1}, {1, 3, 1, 1}, 2));
  ASSERT_EQ(h.status(), 0);
  nolktest::LogCapture log;
  // The op's own forward is called to read its -2 return code directly.
  EXPECT_EQ(h.op("eq")->forward(), -2);
  EXPECT_EQ(log.count("Func: forward() --- EqualCPUFP32: the shapes of input feature maps are different! Received "
                      "input shapes: (1, 2, 1, 1) and (1, 3, 1, 1)"),
            1)
      << log.dump();
  *nolkllm::getLogLevel() = saved;
}

}  // namespace
