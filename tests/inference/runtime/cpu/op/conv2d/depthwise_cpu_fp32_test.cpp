// Depthwise fp32 (op 4) through real lite models against the double reference: border windows and the
// interior rows of 8k + r pixels, the 3x3 stride-1 and stride-2 roads (in place, frames of pads of 1,
// tiny planes and other pads through padded copies), kernels 3x3 and 5x5, strides 1 to 3, asymmetric
// and large pads (windows wholly in the padding), dilation 2, implicit padding, channel counts that leave
// padding lanes, every activation rule with and without a bias, 1 and 4 threads and batch changes.
#include <gtest/gtest.h>

#include "conv_test_kit.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ConvCase;
using nolktest::kDepthwise;

class DepthwiseCPUFP32 : public nolktest::ConvOpTest {};

ConvCase depthwise(ConvCase s, const char* framework = "caffe", bool same = false) {
  s.op = kDepthwise;
  s.o = s.c;
  s.framework = framework;
  s.same = same;
  return s;
}

TEST_F(DepthwiseCPUFP32, MatchesTheReference) {
  const ConvCase cases[] = {
      depthwise({"3x3 s1 pads 1, C 13, bias with ReLU6", 13, 7, 19, 13, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 2, 1,
                 {1, 2, 1}}),
      depthwise({"3x3 s2 pads 1, C 13, ReLU, 4 threads", 13, 9, 17, 13, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}, true, 1, 4,
                 {2}}),
      depthwise({"3x3 s1 pads 1 on 3 columns, ReLU, 4 threads", 9, 5, 3, 9, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 4,
                 {1, 2}}),
      depthwise({"5x5 s1 pads 2, no bias, hard swish", 8, 11, 21, 8, 5, 5, 1, 1, 1, 1, {2, 2, 2, 2}, false, 7, 4}),
      depthwise({"5x5 s2 asymmetric pads, hard sigmoid", 5, 12, 19, 5, 5, 5, 2, 2, 1, 1, {2, 1, 1, 2}, true, 8, 1}),
      depthwise({"3x3 dilation 2 pads 2", 4, 9, 20, 4, 3, 3, 1, 1, 2, 2, {2, 2, 2, 2}, true, 0, 1, {1, 2}}),
      depthwise({"3x3 s2 dilation 2 pads 1, C 13", 13, 11, 11, 13, 3, 3, 2, 2, 2, 2, {1, 1, 1, 1}, true, 2, 4}),
      depthwise({"5x5 dilation 2 no pads", 3, 13, 13, 3, 5, 5, 1, 1, 2, 2, {0, 0, 0, 0}, true, 0, 1}),
      depthwise({"3x3 pads 3 on a 2x2 input: windows in the padding", 4, 2, 2, 4, 3, 3, 1, 1, 1, 1, {3, 3, 3, 3}, true,
                 1, 1, {1, 2}}),
      depthwise({"3x3 s3 pads 2: borders of 2", 6, 10, 10, 6, 3, 3, 3, 3, 1, 1, {2, 2, 2, 2}, true, 0, 1}),
      depthwise({"no pads: one row call, rows of 19", 6, 5, 21, 6, 3, 3, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 1}),
      depthwise({"bias with sigmoid", 7, 6, 6, 7, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 5, 1}),
      depthwise({"no bias with tanh", 7, 6, 6, 7, 3, 3, 1, 1, 1, 1, {1, 0, 1, 0}, false, 4, 4, {1, 2, 1}}),
      depthwise({"tensorflow SAME 3x3 s2, C 13", 13, 9, 10, 13, 3, 3, 2, 2, 1, 1, {0, 0, 0, 0}, true, 2, 4, {1, 2, 1}},
                "tensorflow", true),
      depthwise({"tensorflow VALID 5x5", 4, 8, 8, 4, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 1}, "tensorflow"),
      // 3x3 at stride 2: frames with and without an overhanging last row and column, small planes
      // through padded copies of several blocks per call, no pads in place.
      depthwise({"3x3 s2 pads 1, 24x20 (frame), C 13, ReLU6, 4 threads", 13, 24, 20, 13, 3, 3, 2, 2, 1, 1,
                 {1, 1, 1, 1}, true, 2, 4, {1, 2, 1}}),
      depthwise({"3x3 s2 pads 1, 23x21 (frame, last row and column overhang), C 7, ReLU", 7, 23, 21, 7, 3, 3, 2, 2, 1,
                 1, {1, 1, 1, 1}, true, 1, 1}),
      depthwise({"3x3 s2 pads 1, 6x6 to 3x3, C 21, no bias with ReLU6", 21, 6, 6, 21, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1},
                 false, 2, 4, {2, 1}}),
      depthwise({"3x3 s2 no pads, 9x7 in place, C 5", 5, 9, 7, 5, 3, 3, 2, 2, 1, 1, {0, 0, 0, 0}, true, 1, 1}),
      depthwise({"3x3 s2 pads 0, 1, 1, 0 (frame of the last row and column), C 6, ReLU6", 6, 18, 20, 6, 3, 3, 2, 2, 1, 1, {0, 1, 1, 0}, true, 2, 1}),
      // Tiny planes at stride 1 (padded copies, several blocks per call).
      depthwise({"3x3 s1 pads 1 on 3x3, C 30, ReLU6, 4 threads", 30, 3, 3, 30, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true,
                 2, 4, {1, 2, 1}}),
      depthwise({"3x3 s1 pads 1 on 6x6, C 19, ReLU", 19, 6, 6, 19, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 1, {2}}),
      depthwise({"3x3 s1 pads 1 on 1x2, C 5", 5, 1, 2, 5, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1}),
  };
  for (const ConvCase& s : cases) nolktest::expectConv(s);
}

// A kernel [2, C, KH, KW] asks for two outputs per channel, which the leaf does not compute.
TEST_F(DepthwiseCPUFP32, ChannelMultiplierIsRefused) {
  *nolkllm::getLogLevel() = 4;
  const ConvCase s = depthwise({"3x3", 4, 5, 5, 4, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}});
  nolktest::ClassicModel model = nolktest::convModel(s, {1, 4, 5, 5});
  model.weights[0].dims = {2, 4, 3, 3};
  model.weights[0].bytes.resize(2 * model.weights[0].bytes.size());
  nolktest::LogCapture log;
  nolktest::ClassicOpHarness h(std::move(model));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count("DepthwiseCPUFP32: kernel [2, 4, 3, 3] has a channel multiplier; only 1 is computed."), 1)
      << log.dump();
}

}  // namespace
