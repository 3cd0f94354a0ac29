// The tiny classifier end to end through the exported instance: batch 1 -> 2 -> 1 on one and four
// threads, from host data that starts off the 16-byte grid, against the double reference and against
// the outputs PyTorch computed for the same weights and images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tiny_cnn_images.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/tiny_cnn_reference.h"

namespace {

using nolkfixture::TinyCnn;
using nolktest::tinyCnnImages;

struct TinyCnnOutputs {
  std::vector<float> logits, prob;
};

// Runs n images through the instance; the output copies must stop at the n x 10 values.
TinyCnnOutputs run(NolkLLMInstance& instance, const std::vector<float>& x, int n) {
  std::vector<float> storage(x.size() + 1);
  std::memcpy(storage.data() + 1, x.data(), x.size() * sizeof(float));
  TinyCnnOutputs out;
  EXPECT_EQ(instance.setInput("data", storage.data() + 1, n, 3, 32, 32, static_cast<int>(x.size() * sizeof(float))), 0);
  EXPECT_EQ(instance.forward(), 0);
  const size_t count = static_cast<size_t>(n) * TinyCnn::kClasses;
  out.logits.assign(count + 1, -99.0f);
  out.prob.assign(count + 1, -99.0f);
  EXPECT_EQ(instance.getOutput("logits", out.logits.data()), 0);
  EXPECT_EQ(instance.getOutput("prob", out.prob.data()), 0);
  EXPECT_EQ(out.logits[count], -99.0f);
  EXPECT_EQ(out.prob[count], -99.0f);
  out.logits.pop_back();
  out.prob.pop_back();
  return out;
}

// Logits within 1e-4 of the largest |logit|, probabilities within 1e-4.
void expectClose(const TinyCnnOutputs& got, const std::vector<double>& logits, const std::vector<double>& prob) {
  ASSERT_EQ(got.logits.size(), logits.size());
  ASSERT_EQ(got.prob.size(), prob.size());
  double largest = 0;
  for (double v : logits) largest = std::max(largest, std::abs(v));
  ASSERT_GT(largest, 0.1);  // the net is not degenerate
  for (size_t i = 0; i < logits.size(); ++i) {
    EXPECT_NEAR(got.logits[i], logits[i], 1e-4 * largest) << "logit " << i;
    EXPECT_NEAR(got.prob[i], prob[i], 1e-4) << "prob " << i;
  }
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
      const std::vector<float> x = tinyCnnImages(n, static_cast<uint32_t>(n + threads));
      const nolkref::TinyCnnOutputs want = nolkref::tinyCnnReference(net, x, n);
      expectClose(run(instance, x, n), want.logits, want.prob);
    }
  }
}

// An input of 64 channels is refused by conv1 (-11), again on the same call, and never copied: the net
// keeps its shapes and outputs, runs on, and takes a valid shape afterwards.
TEST(TinyCnn, RefusedChannelCountLeavesTheNetRunning) {
  const TinyCnn net = nolkfixture::tinyCnnWeights();
  const std::vector<uint8_t> model = nolkfixture::tinyCnnFp32Model(net).finish();
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, 1);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  const std::vector<float> x = tinyCnnImages(1, 7);
  const nolkref::TinyCnnOutputs want = nolkref::tinyCnnReference(net, x, 1);
  expectClose(run(instance, x, 1), want.logits, want.prob);
  const std::vector<float> wide(64 * 32 * 32, 0.5f);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(instance.setInput("data", wide.data(), 1, 64, 32, 32, static_cast<int>(wide.size() * 4)), -11);
    int n = 0, c = 0, h = 0, w = 0;
    ASSERT_EQ(instance.getInputShape("data", n, c, h, w), 0);
    EXPECT_EQ(std::vector<int>({n, c, h, w}), std::vector<int>({1, 3, 32, 32}));
    TinyCnnOutputs got;
    got.logits.assign(TinyCnn::kClasses + 1, -99.0f);
    got.prob.assign(TinyCnn::kClasses + 1, -99.0f);
    ASSERT_EQ(instance.forward(), 0);
    ASSERT_EQ(instance.getOutput("logits", got.logits.data()), 0);
    ASSERT_EQ(instance.getOutput("prob", got.prob.data()), 0);
    EXPECT_EQ(got.logits.back(), -99.0f);
    got.logits.pop_back();
    got.prob.pop_back();
    expectClose(got, want.logits, want.prob);
  }
  const std::vector<float> x2 = tinyCnnImages(2, 8);
  const nolkref::TinyCnnOutputs want2 = nolkref::tinyCnnReference(net, x2, 2);
  expectClose(run(instance, x2, 2), want2.logits, want2.prob);
}

// tools/classic_fixture_gen/make_tiny_cnn_golden.py rebuilt the net in PyTorch from the generator's
// natural-weight dump; each case holds n x 10 logits then n x 10 probabilities.
TEST(TinyCnn, MatchesThePyTorchGolden) {
  const auto torch = nolktest::goldenOutputs("tests/inference/nolk/tiny_cnn/data/tiny_cnn_torch.json");
  ASSERT_EQ(torch.size(), 2u);
  const std::vector<uint8_t> model = nolkfixture::tinyCnnFp32Model(nolkfixture::tinyCnnWeights()).finish();
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, 2);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  for (const auto& golden : torch) {
    const int n = golden.first.at(0);
    SCOPED_TRACE(testing::Message() << "batch " << n << ", seed " << golden.first.at(1));
    const size_t count = static_cast<size_t>(n) * TinyCnn::kClasses;
    ASSERT_EQ(golden.second.size(), 2 * count);
    const auto middle = golden.second.begin() + static_cast<std::ptrdiff_t>(count);
    expectClose(run(instance, tinyCnnImages(n, static_cast<uint32_t>(golden.first.at(1))), n),
                std::vector<double>(golden.second.begin(), middle), std::vector<double>(middle, golden.second.end()));
  }
}

}  // namespace
