// Seeded call sequences on built classic nets, as a host app makes them (see call_sequence.h): the tiny
// classifier in fp32 (NC4HW4) and uint8 (NC8HW8), an NCHW net of the test operators, and a sum of two
// inputs. Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "tests/inference/nolk/classic/classic_models.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/fuzz/call_sequence.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"

namespace {

constexpr int kClassicSequences = 40;

// Builds `model` as a model of `data_type`; the bytes live as long as the function.
std::function<int(NolkLLMInstance&)> classicBuilder(const std::vector<uint8_t>& model, int data_type) {
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(model);
  return [bytes, data_type](NolkLLMInstance& instance) {
    nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(*bytes, 1);
    config.data_type = data_type;
    return instance.createNeuralNetwork(config);
  };
}

TEST(CallSequenceFuzz, ClassicNets) {
  classictest::registerTestOperators();
  const nolkfixture::TinyCnn cnn = nolkfixture::tinyCnnWeights();
  const std::vector<std::pair<std::string, nolktest::SequenceNet>> nets = {
      {"tiny CNN fp32 NC4HW4",
       {classicBuilder(nolkfixture::tinyCnnFp32Model(cnn).finish(), nolkllm::DATA_TYPE_FP32), {"data"}, {{1, 3, 32, 32}},
        {"logits", "prob"}}},
      {"tiny CNN uint8 NC8HW8",
       {classicBuilder(nolkfixture::tinyCnnQuantModel(nolkfixture::quantiseTinyCnn(cnn, false)).finish(),
                nolkllm::DATA_TYPE_UINT8),
        {"data"}, {{1, 3, 32, 32}}, {"logits", "prob"}}},
      {"test operators NCHW",
       {classicBuilder(classictest::classicModel(), nolkllm::DATA_TYPE_FP32), {"data"}, {{1, 3, 4, 4}}, {"out"}}},
      {"two-input sum NC4HW4",
       {classicBuilder(nolktest::twoInputSumModel().finish(), nolkllm::DATA_TYPE_FP32), {"data0", "data1"},
        {{1, 5, 3, 3}, {1, 5, 3, 3}}, {"sum"}}},
  };
  for (size_t k = 0; k < nets.size(); ++k) {
    SCOPED_TRACE(nets[k].first);
    nolktest::fuzzCallSequences(nets[k].second, kClassicSequences, 83 + static_cast<uint32_t>(k));
  }
}

}  // namespace
