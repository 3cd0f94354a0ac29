// Mutations of lite models through the exported calls: the classic build and run of the instance, and
// the business manager's registration. No input may crash, trip a sanitizer or take seconds, and every
// refused build logs an error. Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "nolk_business_manager.h"
#include "tests/inference/nolk/classic/classic_models.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/lite_model/sample_lite_model.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kInputs = 2000;

std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> seeds() {
  classictest::NetOptions blocked;
  blocked.format_code = 2;
  blocked.last_op = classictest::kAddWeightOp;
  return {asString(classictest::classicModel()), asString(classictest::classicModel(blocked)),
          asString(nolktest::sampleLiteModel())};
}

TEST(ClassicFuzz, LiteModelsThroughTheInstance) {
  classictest::registerTestOperators();
  nolktest::fuzz(seeds(), kInputs, 45, [](const std::string& model) {
    nolkllm::NolkBuildConfig config;
    config.model = model.data();
    config.model_size = static_cast<int>(model.size());
    config.data_type = 1;
    config.num_threads = 1;
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    if (instance.createNeuralNetwork(config) != 0) {
      EXPECT_TRUE(log.containsError()) << "a refused build without an error line";
      return;
    }
    std::vector<float> data(48, 0.5f), out(48, 0.0f);
    if (instance.setInput("data", data.data(), 1, 3, 4, 4, 48 * 4) == 0 && instance.forward() == 0) {
      instance.getOutput("out", out.data(), 0, 48);  // refused when the output holds fewer values
    }
  });
}

TEST(ClassicFuzz, LiteModelsThroughTheBusinessManager) {
  nolktest::fuzz(seeds(), kInputs, 46, [](const std::string& model) {
    NOLKBusinessManager manager(false);
    nolktest::LogCapture log;
    manager.registerModel(1, model.data(), static_cast<int>(model.size()));
    manager.finishRegistration();
    EXPECT_GE(manager.getMaxFeatureLen(1), -1);
  });
}

}  // namespace
