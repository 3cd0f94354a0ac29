// Steps the small decoder refuses, through the exported instance: a refused step leaves every shape, the
// step values and the previous step's logits as they were, and the same call gets the same answer
// again. Also the classic four-dim setInput on the LLM net, whose blocks must fit each new token count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/log_capture.h"

namespace llmsteps {
namespace {

nolkfixture::DecoderConfig decoder(int max_seq_len = 16) {
  nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  config.max_seq_len = max_seq_len;
  return config;
}

int build(NolkLLMInstance& instance, const nolkfixture::DecoderConfig& config) {
  return llmfiles::build(instance, config, nolkfixture::decoderModel(config),
                         nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config)));
}

std::vector<int> ids(int tokens, int first) {
  std::vector<int> v;
  for (int k = 0; k < tokens; ++k) v.push_back((first + 7 * k) % 64);
  return v;
}

int feed(NolkLLMInstance& instance, const std::vector<int>& x, int n_past) {
  int shape[] = {1, static_cast<int>(x.size())};
  return instance.setInput("input_ids", x.data(), shape, 2, static_cast<int>(4 * x.size()), 0, 0, false, false,
                           n_past);
}

std::vector<int> shapeOf(NolkLLMInstance& instance, bool input) {
  int n = 0, c = 0, h = 0, w = 0;
  const int code =
      input ? instance.getInputShape("input_ids", n, c, h, w) : instance.getOutputShape("logits", n, c, h, w);
  return {code, n, c, h, w};
}

// The whole logits as getOutputShape sizes them, or empty when a call fails.
std::vector<float> logits(NolkLLMInstance& instance) {
  const std::vector<int> shape = shapeOf(instance, false);
  if (shape[0] != 0) return {};
  std::vector<float> y(static_cast<size_t>(shape[1] * shape[2] * shape[3] * shape[4]));
  return instance.getOutput("logits", y.data()) == 0 ? y : std::vector<float>();
}

std::vector<float> run(NolkLLMInstance& instance, const std::vector<int>& x, int n_past) {
  EXPECT_EQ(feed(instance, x, n_past), 0);
  EXPECT_EQ(instance.forward(), 0);
  return logits(instance);
}

TEST(LLMRefusedSteps, ARefusedStepLeavesThePreviousStepAsItWas) {
  const nolkfixture::DecoderConfig config = decoder();
  // The classic setInput leaves the step values alone: its step runs at the n_past of the last step
  // sized, so it shows whether a refused step put them back.
  const std::vector<int> next = ids(2, 5);
  auto classicStep = [&next](NolkLLMInstance& instance) {
    EXPECT_EQ(instance.setInput("input_ids", next.data(), 1, 2, 1, 1, 8), 0);
    EXPECT_EQ(instance.forward(), 0);
    return logits(instance);
  };
  NolkLLMInstance reference;
  ASSERT_EQ(build(reference, config), 0);
  const std::vector<float> first = run(reference, ids(3, 1), 0);
  const std::vector<float> second = classicStep(reference);
  ASSERT_EQ(first.size(), 3u * 64);
  ASSERT_EQ(second.size(), 2u * 64);

  struct Case {
    const char* what;
    const char* name;
    int tokens;
    int data_size;  // -1: four bytes a token
    int n_past;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"unknown input", "nothing", 3, -1, 0, 101, "Cannot found input: [nothing] in graph"},
      {"n_past beyond the cache", "input_ids", 3, -1, 15, -11, "exceeds max_sqlen_"},
      {"negative n_past", "input_ids", 3, -1, -1, -11, "setInput() --- NOLK resize memory failed."},
      {"more tokens than the cache", "input_ids", 17, -1, 0, -11, "setInput() --- NOLK resize memory failed."},
      {"one byte a token", "input_ids", 5, 5, 0, -4, "an LLM input takes 4 bytes an element."},
  };
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, config), 0);
  ASSERT_EQ(run(instance, ids(3, 1), 0), first);
  const std::vector<int> input_shape = shapeOf(instance, true), output_shape = shapeOf(instance, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int> x = ids(c.tokens, 2);
    int shape[] = {1, c.tokens};
    const int data_size = c.data_size < 0 ? 4 * c.tokens : c.data_size;
    for (int attempt = 0; attempt < 2; ++attempt) {
      nolktest::LogCapture log;
      EXPECT_EQ(instance.setInput(c.name, x.data(), shape, 2, data_size, 0, 0, false, false, c.n_past), c.code);
      EXPECT_GE(log.count(c.message), 1) << log.dump();
      EXPECT_EQ(shapeOf(instance, true), input_shape);
      EXPECT_EQ(shapeOf(instance, false), output_shape);
      EXPECT_EQ(logits(instance), first) << "the previous step's logits";
      std::vector<float> slice(4);
      ASSERT_EQ(instance.getOutput("logits", slice.data(), 64, 4), 0);
      EXPECT_EQ(slice, std::vector<float>(first.begin() + 64, first.begin() + 68));
    }
  }
  EXPECT_EQ(classicStep(instance), second);
}

// A shape whose token count (the second size) is missing, or with a negative size, is refused as a bad
// argument before anything changes, as a shape of no tokens is.
TEST(LLMRefusedSteps, ShapesWithoutATokenCountOrWithNegativeSizesAreBadArguments) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, decoder()), 0);
  const std::vector<float> first = run(instance, ids(3, 1), 0);
  const std::vector<int> input_shape = shapeOf(instance, true);
  const std::vector<int> x = ids(65, 2);
  const std::vector<std::vector<int>> shapes = {{1, 0}, {2}, {65}, {1, -2}, {-1, 2}, {-1, -2}, {1, 2, -1}};
  for (const std::vector<int>& dims : shapes) {
    std::vector<int> shape = dims;
    int64_t count = 1;
    for (int d : dims) count *= std::abs(d);
    SCOPED_TRACE(testing::PrintToString(dims));
    nolktest::LogCapture log;
    EXPECT_EQ(instance.setInput("input_ids", x.data(), shape.data(), static_cast<int>(shape.size()),
                                static_cast<int>(4 * std::max<int64_t>(count, 1)), 0, 0, false, false, 3),
              100);
    EXPECT_EQ(log.count("set input nchw and data_size parameter is invalid!"), 1) << log.dump();
    EXPECT_EQ(shapeOf(instance, true), input_shape);
    EXPECT_EQ(logits(instance), first);
  }
  // The cache still holds the first step's three positions.
  NolkLLMInstance fresh;
  ASSERT_EQ(build(fresh, decoder()), 0);
  run(fresh, ids(3, 1), 0);
  EXPECT_EQ(run(instance, ids(1, 4), 3), run(fresh, ids(1, 4), 3));
}

// The classic setInput reallocates only when the element count grows, while the decoder sizes its
// blocks from the token count (dim 1): the same count with more tokens must still get blocks that fit.
TEST(LLMRefusedSteps, TheClassicSetInputGrowsTheCommonBlocksForMoreTokens) {
  const nolkfixture::DecoderConfig config = decoder(48);
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, config), 0);
  run(instance, ids(1, 3), 0);
  const std::vector<int> x = ids(48, 1);
  EXPECT_EQ(instance.setInput("input_ids", x.data(), 1, 1, 1, 48, 4 * 48), 0);
  EXPECT_EQ(instance.setInput("input_ids", x.data(), 1, 48, 1, 1, 4 * 48), 0);
  ASSERT_EQ(instance.forward(), 0);
  const std::vector<float> y = logits(instance);
  ASSERT_EQ(y.size(), 48u * 64);

  NolkLLMInstance fresh;
  ASSERT_EQ(build(fresh, config), 0);
  ASSERT_EQ(fresh.setInput("input_ids", x.data(), 1, 48, 1, 1, 4 * 48), 0);
  ASSERT_EQ(fresh.forward(), 0);
  EXPECT_EQ(logits(fresh), y);
}

}  // namespace
}  // namespace llmsteps
