// The classic main job: builds an fp32 image classifier from a lite model through the exported API, runs
// it on a fixed test image and prints the top classes and the engine's per-layer times. The model takes
// its image as input "data" [1, 3, 32, 32] and gives the class probabilities as output "prob" (as the
// tiny classifier of tools/classic_fixture_gen does). The engine's own log is held back unless
// --log-level asks for it (0 everything .. 5 silent); the profile is read from it either way.
//
//   classic_main <lite model> [runs] [--log-level N]
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "nolk_instance.h"
#include "nolk_log_level.h"
#include "tools/host_run/profile_capture.h"

namespace {

constexpr int kProfileLevel = 4;  // the quietest level that still writes the profile
constexpr int kThreads = 4;
constexpr int kChannels = 3, kSize = 32, kTop = 5;

int fail(const std::string& what, const nolktools::ProfileCapture& capture) {
  std::fprintf(stderr, "%s failed\n", what.c_str());
  if (!capture.lastError().empty()) std::fprintf(stderr, "engine: %s\n", capture.lastError().c_str());
  return 1;
}

// A smooth test pattern over [-1, 1], different per channel.
std::vector<float> testImage() {
  std::vector<float> image(kChannels * kSize * kSize);
  for (int c = 0; c < kChannels; ++c)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        image[(c * kSize + y) * kSize + x] = static_cast<float>(std::sin(0.3 * (c + 1) * x) * std::cos(0.2 * y));
      }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> positional;
  int log_level = -1;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) == "--log-level" && a + 1 < argc) {
      log_level = std::atoi(argv[++a]);
    } else {
      positional.push_back(argv[a]);
    }
  }
  const int runs = positional.size() > 1 ? std::atoi(positional[1]) : 10;
  if (positional.empty() || runs < 1 || log_level > 5) {
    std::fputs("usage: classic_main <lite model> [runs] [--log-level 0..5]\n", stderr);
    return 2;
  }
  std::ifstream file(positional[0], std::ios::binary);
  const std::vector<uint8_t> model((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (model.empty()) {
    std::fprintf(stderr, "cannot read %s\n", positional[0]);
    return 1;
  }
  const bool show_log = log_level >= 0;
  nolktools::ProfileCapture capture(show_log);
  *nolkllm::getLogLevel() = show_log ? log_level : kProfileLevel;

  NolkLLMInstance instance;
  std::printf("nolk engine %s\n", instance.getNolkVersion());
  nolkllm::NolkBuildConfig config;
  config.model = model.data();
  config.model_size = static_cast<int>(model.size());
  config.output_format = "NCHW";
  config.data_type = nolkllm::DATA_TYPE_FP32;
  config.num_threads = kThreads;
  config.log_level = *nolkllm::getLogLevel();
  if (const int built = instance.createNeuralNetwork(config); built != 0) {
    return fail("createNeuralNetwork (code " + std::to_string(built) + ")", capture);
  }
  int n = 0, classes = 0, h = 0, w = 0;
  if (instance.getOutputShape("prob", n, classes, h, w) != 0 || classes <= 0) return fail("getOutputShape", capture);
  std::printf("model: %s (%zu bytes), fp32 net, %d threads, %d classes\n", positional[0], model.size(), kThreads,
              classes);

  const std::vector<float> image = testImage();
  std::vector<float> prob(static_cast<size_t>(classes));
  double seconds = 0;
  for (int r = 0; r < runs; ++r) {
    if (instance.setInput("data", image.data(), 1, kChannels, kSize, kSize,
                          static_cast<int>(image.size() * sizeof(float))) != 0) {
      return fail("setInput", capture);
    }
    const auto start = std::chrono::steady_clock::now();
    if (instance.forward() != 0) return fail("forward", capture);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (instance.getOutput("prob", prob.data()) != 0) return fail("getOutput", capture);

  std::vector<int> order(prob.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return prob[a] > prob[b]; });
  std::printf("top classes:\n");
  for (int k = 0; k < std::min(kTop, classes); ++k) std::printf("  class %2d  p = %.4f\n", order[k], prob[order[k]]);
  std::printf("forward: %d runs, %.3f ms each\n\nper layer (ms per run, share):\n", runs, seconds * 1000.0 / runs);
  double total = 0;
  for (const auto& [layer, ms] : capture.accumulated()) total += ms;
  for (const auto& [layer, ms] : capture.accumulated()) {
    std::printf("  %-10s %9.3f  %5.1f%%\n", layer.c_str(), ms / runs, total > 0 ? 100.0 * ms / total : 0.0);
  }
  if (!show_log) std::printf("\n%d engine log messages held back; --log-level 0..5 shows them\n", capture.heldBack());
  return 0;
}
