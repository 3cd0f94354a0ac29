#include "bench/classic_model/net_timing.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "flatbuffers/flatbuffers.h"
#include "model/lite_model_generated.h"
#include "nolk_instance.h"
#include "nolk_log_level.h"

namespace nolkbench {

namespace {

constexpr int kProfileLevel = 4;  // errors only: the quietest level that still writes the profile
constexpr int kSilent = 5;

// One pass: the inputs (an operator may reuse an input's memory), then the forward, which alone is timed.
bool runOnce(NolkLLMInstance& instance, const std::vector<InputData>& inputs, double& ms, std::string& error) {
  if (!setInputs(instance, inputs, error)) return false;
  const auto start = std::chrono::steady_clock::now();
  if (instance.forward() != 0) {
    error = "forward";
    return false;
  }
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return true;
}

}  // namespace

std::vector<InputData> makeInputs(const std::vector<NetInput>& inputs) {
  std::vector<InputData> data;
  uint32_t state = 12345;
  for (const NetInput& input : inputs) {
    std::vector<float> values(static_cast<size_t>(input.c) * input.h * input.w);
    for (float& v : values) {
      state = state * 1664525u + 1013904223u;
      v = input.vocabulary > 0 ? static_cast<float>((state >> 8) % static_cast<uint32_t>(input.vocabulary))
                               : static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    data.push_back({&input, std::move(values)});
  }
  return data;
}

bool setInputs(NolkLLMInstance& instance, const std::vector<InputData>& inputs, std::string& error) {
  for (const InputData& d : inputs) {
    const NetInput& in = *d.input;
    if (instance.setInput(in.name, d.values.data(), 1, in.c, in.h, in.w,
                          static_cast<int>(d.values.size() * sizeof(float))) != 0) {
      error = std::string("setInput \"") + in.name + "\"";
      return false;
    }
  }
  return true;
}

bool timeNet(const std::string& model_path, const std::vector<NetInput>& inputs, int threads, int warmup_runs,
             int runs, const nolktools::ProfileCapture& capture, NetTimes& times, std::string& error) {
  NolkLLMInstance instance;
  nolkllm::NolkBuildConfig config;
  config.model = model_path.c_str();  // a path (model_size 0): the engine reads the file and keeps it
  config.model_size = 0;
  config.output_format = "NCHW";
  config.power_mode = -1;
  config.num_threads = threads;
  config.log_level = kProfileLevel;
  if (const int built = instance.createNeuralNetwork(config); built != 0) {
    error = "createNeuralNetwork (code " + std::to_string(built) + ")";
    return false;
  }
  const std::vector<InputData> data = makeInputs(inputs);
  double ms = 0;
  // Warm-up with the engine's errors in the log; the profile printed after the last pass marks where
  // the measured passes start (it accumulates from the build on).
  for (int r = 0; r < warmup_runs; ++r) {
    if (!runOnce(instance, data, ms, error)) return false;
  }
  const std::map<std::string, double> before = capture.accumulated();
  // The timed passes with the log silent, so that printing the profile costs them nothing.
  *nolkllm::getLogLevel() = kSilent;
  std::vector<double> forward_ms;
  for (int r = 0; r < runs; ++r) {
    if (!runOnce(instance, data, ms, error)) {
      *nolkllm::getLogLevel() = kProfileLevel;
      error = "timed " + error;  // the engine's message went unlogged
      return false;
    }
    forward_ms.push_back(ms);
  }
  std::nth_element(forward_ms.begin(), forward_ms.begin() + runs / 2, forward_ms.end());
  times.forward_ms = forward_ms[runs / 2];

  // One more pass prints the profile: the layer times are those of the timed passes and this one.
  *nolkllm::getLogLevel() = kProfileLevel;
  if (!runOnce(instance, data, ms, error)) return false;
  times.layer_ms.clear();
  for (const auto& [layer, total] : capture.accumulated()) {
    const auto earlier = before.find(layer);
    times.layer_ms[layer] = (total - (earlier == before.end() ? 0.0 : earlier->second)) / (runs + 1);
  }
  return true;
}

std::vector<std::string> layerOrder(const std::string& model_path) {
  std::ifstream file(model_path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  std::vector<std::string> names;
  if (bytes.empty() || !nolkllm::lite::VerifyLiteNetBuffer(verifier)) return names;
  const auto* layers = nolkllm::lite::GetLiteNet(bytes.data())->layers();
  if (layers == nullptr) return names;
  for (const auto* layer : *layers) {
    if (layer != nullptr && layer->name() != nullptr) names.push_back(layer->name()->str());
  }
  return names;
}

}  // namespace nolkbench
