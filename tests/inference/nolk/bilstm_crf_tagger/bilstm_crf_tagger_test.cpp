// The BiLSTM-CRF tagger end to end through the exported instance: sentences shorter and longer than the
// model declares, on one and four threads, against the double reference and against the outputs PyTorch
// computed for the same weights and sentences. Emissions (about +-1) within 1e-5; tags exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bilstm_crf_tagger_reference.h"
#include "nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"

namespace {

using nolkfixture::BiLstmCrfTagger;

// The model's declared sentence length; a longer sentence makes the net plan and allocate again.
constexpr int kDeclaredSteps = 9;
constexpr int kTags = BiLstmCrfTagger::kTags;
constexpr float kUnwritten = -99.0f;

// Token ids in [0, V), the padding id 0 among them, different for each seed.
std::vector<int> sentence(int steps, uint32_t seed) {
  std::vector<int> ids(steps);
  uint32_t state = seed * 747796405u + 7u;
  for (int& id : ids) {
    state = state * 1664525u + 1013904223u;
    id = static_cast<int>((state >> 8) % BiLstmCrfTagger::kVocabulary);
  }
  return ids;
}

struct Outputs {
  std::vector<float> emissions;
  std::vector<int32_t> tags;
};

// Runs one sentence; the output copies must stop at T x K scores and T tags.
Outputs run(NolkLLMInstance& instance, const std::vector<int>& ids) {
  const int steps = static_cast<int>(ids.size());
  const std::vector<float> x(ids.begin(), ids.end());
  EXPECT_EQ(instance.setInput("data", x.data(), 1, steps, 1, 1, steps * static_cast<int>(sizeof(float))), 0);
  EXPECT_EQ(instance.forward(), 0);
  std::vector<float> emissions(static_cast<size_t>(steps) * kTags + 1, kUnwritten);
  std::vector<float> tags(static_cast<size_t>(steps) + 1, kUnwritten);
  EXPECT_EQ(instance.getOutput("emissions", emissions.data()), 0);
  EXPECT_EQ(instance.getOutput("tags", tags.data()), 0);
  EXPECT_EQ(emissions.back(), kUnwritten);
  EXPECT_EQ(tags.back(), kUnwritten);
  Outputs out;
  out.emissions.assign(emissions.begin(), emissions.end() - 1);
  out.tags.resize(steps);
  std::memcpy(out.tags.data(), tags.data(), out.tags.size() * sizeof(int32_t));  // int32 ids in the float slots
  return out;
}

void expectClose(const Outputs& got, const std::vector<double>& emissions, const std::vector<int32_t>& tags) {
  ASSERT_EQ(got.emissions.size(), emissions.size());
  for (size_t i = 0; i < emissions.size(); ++i) EXPECT_NEAR(got.emissions[i], emissions[i], 1e-5) << "emission " << i;
  EXPECT_EQ(got.tags, tags);
}

int build(NolkLLMInstance& instance, const std::vector<uint8_t>& model, int threads) {
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, threads);
  return instance.createNeuralNetwork(config);
}

TEST(BiLstmCrfTagger, MatchesTheDoubleReference) {
  const BiLstmCrfTagger net = nolkfixture::biLstmCrfTaggerWeights();
  const std::vector<uint8_t> model = nolkfixture::biLstmCrfTaggerModel(net, kDeclaredSteps).finish();
  for (int threads : {1, 4}) {
    NolkLLMInstance instance;
    ASSERT_EQ(build(instance, model, threads), 0);
    for (int steps : {5, kDeclaredSteps + 4, 1}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", " << steps << " tokens");
      const std::vector<int> ids = sentence(steps, static_cast<uint32_t>(steps + threads));
      const nolkref::TaggerOutputs want = nolkref::biLstmCrfTaggerReference(net, ids);
      expectClose(run(instance, ids), want.emissions, want.tags);
    }
  }
}

// tools/classic_fixture_gen/make_bilstm_crf_tagger_golden.py rebuilt the tagger in PyTorch from the
// generator's natural-weight dump; each case holds T x K emissions then T tags.
TEST(BiLstmCrfTagger, MatchesThePyTorchGolden) {
  const auto torch = nolktest::goldenOutputs("tests/inference/nolk/bilstm_crf_tagger/data/bilstm_crf_tagger_torch.json");
  ASSERT_EQ(torch.size(), 3u);
  const std::vector<uint8_t> model =
      nolkfixture::biLstmCrfTaggerModel(nolkfixture::biLstmCrfTaggerWeights(), kDeclaredSteps).finish();
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, model, 2), 0);
  for (const auto& golden : torch) {
    const int steps = golden.first.at(0);
    SCOPED_TRACE(testing::Message() << steps << " tokens, seed " << golden.first.at(1));
    const size_t count = static_cast<size_t>(steps) * kTags;
    ASSERT_EQ(golden.second.size(), count + steps);
    const auto middle = golden.second.begin() + static_cast<std::ptrdiff_t>(count);
    expectClose(run(instance, sentence(steps, static_cast<uint32_t>(golden.first.at(1)))),
                std::vector<double>(golden.second.begin(), middle), std::vector<int32_t>(middle, golden.second.end()));
  }
}

}  // namespace
