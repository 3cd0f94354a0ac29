// Runs the two-input sum net through the engine library this probe links, for a test that loads that
// library itself and so cannot link it: builds `model` (inputs "data0" and "data1" of 1x5x3x3, output
// "sum"), sets both inputs, runs it and reads the output. 0, or the code of the first call that refused.
#include <cstdint>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"

extern "C" __attribute__((visibility("default"))) int nolkProbeRunSum(const uint8_t* model, int size,
                                                                      const float* a, const float* b, float* sum) {
  const std::vector<uint8_t> bytes(model, model + size);
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(bytes, 1);
  NolkLLMInstance instance;
  int code = instance.createNeuralNetwork(config);
  if (code == 0) code = instance.setInput("data0", a, 1, 5, 3, 3, 45 * 4);
  if (code == 0) code = instance.setInput("data1", b, 1, 5, 3, 3, 45 * 4);
  if (code == 0) code = instance.forward();
  if (code == 0) code = instance.getOutput("sum", sum);
  return code;
}
