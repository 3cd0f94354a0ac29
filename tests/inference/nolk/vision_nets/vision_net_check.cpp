/*
 * Checks a net in two ways: against the double reference and against stored PyTorch logits for the
 * same two seeded images. First it confirms the two images give clearly different reference
 * logits. It then builds the fp32 model once and creates two instances, one on four threads and
 * one on one thread. Each instance runs its sequence of batch sizes, and every batch is compared
 * against the leading rows of both expectations.
 */
#include "vision_net_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "natural_net_reference.h"
#include "nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/golden_outputs.h"

namespace nolktest {

namespace {

// Runs the first n images of `x` from host data that starts off the 16-byte grid; the output copy must
// stop at the n x classes logits.
std::vector<float> run(NolkLLMInstance& instance, const nolkfixture::NaturalNet& net, const std::vector<float>& x,
                       int n, size_t classes) {
  const size_t image = static_cast<size_t>(net.in_channels) * net.in_size * net.in_size;
  std::vector<float> storage(n * image + 1);
  std::memcpy(storage.data() + 1, x.data(), n * image * sizeof(float));
  EXPECT_EQ(instance.setInput(nolkfixture::NaturalNet::kInput, storage.data() + 1, n, net.in_channels, net.in_size,
                              net.in_size, static_cast<int>(n * image * sizeof(float))),
            0);
  EXPECT_EQ(instance.forward(), 0);
  // One float more than the logits, filled with -99; if getOutput writes past n x classes, the
  // check on the last element fails.
  std::vector<float> logits(n * classes + 1, -99.0f);
  EXPECT_EQ(instance.getOutput(net.layers.back().name.c_str(), logits.data()), 0);
  EXPECT_EQ(logits.back(), -99.0f);
  logits.pop_back();
  return logits;
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want, double tolerance, const char* what) {
  double largest = 0;
  // The tolerance is relative to the largest wanted logit overall; for example, tolerance 1e-5 and
  // largest 20 allow 2e-4 per logit.
  for (double v : want) largest = std::max(largest, std::abs(v));
  int bad = 0;
  // Stops after five failures, so a wholly wrong net gives a short report; only got.size() entries
  // are compared.
  for (size_t i = 0; i < got.size() && bad < 5; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance * largest) {
      ++bad;
      ADD_FAILURE() << what << " logit " << i << ": " << got[i] << ", want " << want[i];
    }
  }
}

}  // namespace

void expectNetMatches(const nolkfixture::NaturalNet& net, const std::string& golden_path, double tolerance) {
  const auto golden = goldenOutputs(golden_path);
  ASSERT_EQ(golden.size(), 1u);
  const std::vector<int>& sizes = golden.begin()->first;
  const std::vector<double>& torch = golden.begin()->second;
  ASSERT_EQ(sizes.size(), 2u);
  // The golden case's second size is the image seed, which regenerates the images PyTorch saw.
  ASSERT_EQ(sizes[0], 2);
  const size_t classes = static_cast<size_t>(net.layers.back().channels);
  ASSERT_EQ(torch.size(), 2 * classes);

  const std::vector<float> x =
      nolkfixture::seededImages(2, net.in_channels, net.in_size, static_cast<uint32_t>(sizes[1]));
  const std::vector<double> want = nolkref::naturalNetReference(net, x, 2);
  // The two images' logits differ by far more than the tolerance, so the check sees the input.
  double largest = 0, apart = 0;
  for (size_t k = 0; k < classes; ++k) {
    largest = std::max({largest, std::abs(want[k]), std::abs(want[classes + k])});
    apart = std::max(apart, std::abs(want[k] - want[classes + k]));
  }
  // For example, tolerance 1e-5 with largest 10 needs some class to differ by more than 0.01
  // between the two images.
  ASSERT_GT(apart, 100 * tolerance * largest);

  const std::vector<uint8_t> model = nolkfixture::naturalNetFp32Model(net, 2).finish();
  struct Run {
    int threads;
    std::vector<int> batches;
  };
  // The same four-thread instance runs batch 1, 2, then 1 again, so growing and shrinking the
  // batch on one instance is exercised.
  for (const Run& r : {Run{4, {1, 2, 1}}, Run{1, {2}}}) {
    nolkllm::NolkBuildConfig config = fp32ModelConfig(model, r.threads);
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    for (int n : r.batches) {
      SCOPED_TRACE(testing::Message() << "threads " << r.threads << ", batch " << n);
      const std::vector<float> got = run(instance, net, x, n, classes);
      // Batch n runs the first n images, so its expected logits are the first n x classes values
      // of each expectation.
      const auto end = static_cast<std::ptrdiff_t>(n * classes);
      expectClose(got, std::vector<double>(want.begin(), want.begin() + end), tolerance, "reference");
      expectClose(got, std::vector<double>(torch.begin(), torch.begin() + end), tolerance, "pytorch");
    }
  }
}

}  // namespace nolktest
