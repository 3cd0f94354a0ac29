// The tiny classifier end to end through the exported instance: batch 1 -> 2 -> 1 on one and four
// threads, from host data that starts off the 16-byte grid, against the double reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tiny_cnn_reference.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace {

using nolkfixture::TinyCnn;

// An image batch over about [-1, 1], different for each seed.
std::vector<float> images(int n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n) * 3 * 32 * 32);
  uint32_t state = seed * 747796405u + 7u;
  for (float& f : v) {
    state = state * 1664525u + 1013904223u;
    f = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

TEST(TinyCnn, MatchesTheDoubleReference) {
  const TinyCnn net = nolkfixture::tinyCnnWeights();
  const std::vector<uint8_t> model = nolkfixture::tinyCnnFp32Model(net).finish();
  for (int threads : {1, 4}) {
    nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, threads);
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    for (int n : {1, 2, 1}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", batch " << n);
      const std::vector<float> x = images(n, static_cast<uint32_t>(n + threads));
      std::vector<float> storage(x.size() + 1);
      std::memcpy(storage.data() + 1, x.data(), x.size() * sizeof(float));
      ASSERT_EQ(instance.setInput("data", storage.data() + 1, n, 3, 32, 32, static_cast<int>(x.size() * sizeof(float))),
                0);
      ASSERT_EQ(instance.forward(), 0);
      const nolkref::TinyCnnOutputs want = nolkref::tinyCnnReference(net, x, n);
      const size_t count = static_cast<size_t>(n) * TinyCnn::kClasses;
      std::vector<float> logits(count + 1, -99.0f), prob(count + 1, -99.0f);
      ASSERT_EQ(instance.getOutput("logits", logits.data()), 0);
      ASSERT_EQ(instance.getOutput("prob", prob.data()), 0);
      EXPECT_EQ(logits[count], -99.0f);
      EXPECT_EQ(prob[count], -99.0f);
      double largest = 0;
      for (double v : want.logits) largest = std::max(largest, std::abs(v));
      ASSERT_GT(largest, 0.1);  // the net is not degenerate
      for (size_t i = 0; i < count; ++i) {
        EXPECT_NEAR(logits[i], want.logits[i], 1e-4 * largest) << "logit " << i;
        EXPECT_NEAR(prob[i], want.prob[i], 1e-4) << "prob " << i;
      }
    }
  }
}

}  // namespace
