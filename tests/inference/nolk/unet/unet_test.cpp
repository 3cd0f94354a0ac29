// The UNet-style segmenter end to end through the exported instance: batch 1 -> 2 -> 1 on one and four
// threads against the double reference, and against the logits PyTorch computed for the same weights
// and image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nolk_instance.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tests/support/classic_fixture/net_run.h"
#include "tools/classic_fixture_gen/unet.h"
#include "unet_reference.h"

namespace {

using nolkfixture::Unet;

constexpr int kPixels = Unet::kHeight * Unet::kWidth;

std::vector<float> images(int n, uint32_t seed) {
  return nolktest::lcgImages(static_cast<size_t>(n) * Unet::kInputChannels * kPixels, seed);
}

std::vector<float> runUnet(NolkLLMInstance& instance, const std::vector<float>& x, int n) {
  nolktest::setUnalignedInput(instance, "data", x, n, Unet::kInputChannels, Unet::kHeight, Unet::kWidth);
  EXPECT_EQ(instance.forward(), 0);
  return nolktest::readOutput(instance, "logits", static_cast<size_t>(n) * Unet::kClasses * kPixels);
}

// Every logit within 1e-4 of the largest |logit|.
template <class T>
void expectUnetClose(const std::vector<float>& got, const std::vector<T>& want) {
  ASSERT_EQ(got.size(), want.size());
  double largest = 0;
  for (T v : want) largest = std::max(largest, std::abs(static_cast<double>(v)));
  ASSERT_GT(largest, 0.5);  // the signal survives the net
  int wrong = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::abs(got[i] - want[i]) > 1e-4 * largest && ++wrong <= 5) {
      ADD_FAILURE() << "logit " << i << ": " << got[i] << " instead of " << want[i];
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Unet, MatchesTheDoubleReference) {
  const Unet net = nolkfixture::unetWeights();
  const std::vector<uint8_t> model = nolkfixture::unetFp32Model(net).finish();
  for (int threads : {1, 4}) {
    NolkLLMInstance instance;
    ASSERT_EQ(nolktest::createFp32Net(instance, model, threads), 0);
    for (int n : {1, 2, 1}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", batch " << n);
      const std::vector<float> x = images(n, static_cast<uint32_t>(n + threads));
      expectUnetClose(runUnet(instance, x, n), nolkref::unetReference(net, x, n));
    }
  }
}

// tools/classic_fixture_gen/make_unet_golden.py rebuilt the net in PyTorch from the generator's
// natural-weight dump; the case holds the image's [3, 20, 24] logits.
TEST(Unet, MatchesThePyTorchGolden) {
  const auto torch = nolktest::goldenOutputs("tests/inference/nolk/unet/data/unet_torch.json");
  ASSERT_EQ(torch.size(), 1u);
  const std::vector<uint8_t> model = nolkfixture::unetFp32Model(nolkfixture::unetWeights()).finish();
  NolkLLMInstance instance;
  ASSERT_EQ(nolktest::createFp32Net(instance, model, 2), 0);
  const auto& golden = *torch.begin();
  const int n = golden.first.at(0);
  expectUnetClose(runUnet(instance, images(n, static_cast<uint32_t>(golden.first.at(1))), n), golden.second);
}

}  // namespace
