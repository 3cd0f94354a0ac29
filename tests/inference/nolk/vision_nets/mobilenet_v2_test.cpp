// MobileNetV2 (width 0.5, 96 x 96) end to end in fp32.
#include <gtest/gtest.h>

#include "tools/classic_fixture_gen/mobilenet_v2.h"
#include "vision_net_check.h"

TEST(MobileNetV2, MatchesTheDoubleReferenceAndPyTorch) {
  nolktest::expectNetMatches(nolkfixture::mobileNetV2Weights(),
                             "tests/inference/nolk/vision_nets/data/mobilenet_v2_torch.json", 5e-5);
}
