// ResNet-18 (64 x 64) end to end in fp32.
#include <gtest/gtest.h>

#include "tools/classic_fixture_gen/resnet18.h"
#include "vision_net_check.h"

TEST(ResNet18, MatchesTheDoubleReferenceAndPyTorch) {
  nolktest::expectNetMatches(nolkfixture::resnet18Weights(), "tests/inference/nolk/vision_nets/data/resnet18_torch.json",
                             1e-5);
}
