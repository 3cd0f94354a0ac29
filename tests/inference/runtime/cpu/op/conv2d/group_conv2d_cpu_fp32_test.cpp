// GroupConv2D fp32 (op 102) through real lite models against the double reference: groups 1 (any channel
// count), 2 and 4, borders and interiors of the general road, strides, dilation 2, the VALID rule of
// frameworks without explicit pads, every image of a batch, and the activations the leaf computes.
#include <gtest/gtest.h>

#include <cstdint>

#include "conv_test_kit.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicOpHarness;
using nolktest::ConvCase;

class GroupConv2DCPUFP32 : public nolktest::ConvOpTest {};

ConvCase grouped(ConvCase s, int groups, const char* framework = "caffe") {
  s.op = nolktest::kGroupConv2D;
  s.groups = groups;
  s.framework = framework;
  return s;
}

TEST_F(GroupConv2DCPUFP32, MatchesTheReference) {
  ConvCase tf_same = grouped({"tensorflow: always VALID", 8, 9, 9, 8, 3, 3, 2, 2, 1, 1, {0, 0, 0, 0}, true, 1, 4,
                              {1, 2, 1}},
                             2, "tensorflow");
  tf_same.same = true;
  const ConvCase cases[] = {
      grouped({"1 group, C 13, Co 7", 13, 7, 7, 7, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 1, {1, 2}}, 1),
      grouped({"2 groups, 3x3 pads 1, ReLU6", 8, 7, 11, 8, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 2, 4, {1, 2, 1}}, 2),
      grouped({"4 groups, s2 asymmetric pads, ReLU without bias", 16, 9, 9, 32, 3, 3, 2, 2, 1, 1, {1, 0, 2, 1}, false,
               1, 4, {2}},
              4),
      grouped({"2 groups, 5x5 dilation 2 pads 2", 8, 11, 11, 16, 5, 5, 1, 1, 2, 2, {2, 2, 2, 2}, true, 0, 1, {2}}, 2),
      grouped({"4 groups, 1x1 stride 2", 16, 7, 7, 16, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, true, 0, 1}, 4),
      tf_same,
  };
  for (const ConvCase& s : cases) nolktest::expectConv(s);
}

// Activations other than 0, 1 and 2 are refused by the forward, which leaves the output as it was.
TEST_F(GroupConv2DCPUFP32, OtherActivationsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  for (bool bias : {true, false}) {
    SCOPED_TRACE(bias ? "bias" : "no bias");
    const ConvCase s = grouped({"sigmoid", 8, 5, 5, 8, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, bias, 5}, 2);
    ClassicOpHarness h(nolktest::convModel(s, {1, 8, 5, 5}));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data", {1, 8, 5, 5}, nolktest::values(8 * 25, 1)));
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count("GroupConv2DCPUFP32: activation 5 is not computed; only 0, 1 and 2 are."), 1) << log.dump();
    for (uint32_t bits : h.output<uint32_t>("conv")) ASSERT_EQ(bits, 0x01010101u * ClassicOpHarness::kSentinel);
  }
}

// Groups of 6 channels would split channel blocks: the net refuses the layer.
TEST_F(GroupConv2DCPUFP32, GroupsSplittingChannelBlocksAreRefused) {
  *nolkllm::getLogLevel() = 4;
  const ConvCase s = grouped({"2 groups of 6", 12, 5, 5, 8, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}}, 2);
  nolktest::LogCapture log;
  ClassicOpHarness h(nolktest::convModel(s, {1, 8, 5, 5}));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count("GroupConv2DCPUFP32: 2 groups of 6 input and 4 output channels split channel blocks; each "
                      "group must hold whole blocks of 4."),
            1)
      << log.dump();
}

}  // namespace
