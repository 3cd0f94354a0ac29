// Whole-model speed: prefill of a 128-token prompt and 64 greedy decode steps through the exported
// instance, with the engine's per-key profile and the peak resident memory beside the weights' size.
//
//   nolk_llm_model_bench [small | 1b] [threads]
//
// small: the decoder fixture (2 layers, embedding 256) with 4-bit linears.
// 1b:    embedding 2048, feed-forward 5632, 22 layers, 32 heads, vocabulary 32000, every linear 4-bit,
//        random weights; about 0.8 GB on disk.
// The files are generated into a fresh temporary folder by a child process (so that the generator's
// memory does not count in this process's peak) and removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/llm_model/synthetic_weights.h"
#include "bench/model_support/model_bench_support.h"
#include "nolk_instance.h"
#include "tools/host_run/greedy_run.h"
#include "tools/host_run/profile_capture.h"
#include "tools/host_run/profile_table.h"
#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace {

constexpr int kPromptTokens = 128;
constexpr int kDecodeSteps = 64;

struct ModelChoice {
  const char* name;
  nolkfixture::DecoderConfig config;
  bool synthetic;  // written by writeSyntheticWeights, else the fixture's own weights
};

ModelChoice chooseModel(const std::string& name) {
  nolkfixture::DecoderConfig c;
  c.q4_linears = true;
  c.max_seq_len = kPromptTokens + kDecodeSteps;
  c.rope_positions = c.max_seq_len;
  if (name == "small") return {"small fixture", c, false};
  c.vocab = 32000;
  c.heads = 32;
  c.head_size = 64;
  c.ffn = 5632;
  c.layers = 22;
  return {"synthetic 1B", c, true};
}

bool writeFile(const std::string& path, const std::string& bytes) {
  return nolkbench::writeFile(path, bytes.data(), bytes.size());
}

bool generate(const ModelChoice& model, const std::string& model_path, const std::string& weights_path) {
  if (!writeFile(model_path, nolkfixture::decoderModel(model.config))) return false;
  if (model.synthetic) return nolkbench::writeSyntheticWeights(model.config, weights_path) > 0;
  return writeFile(weights_path, nolkfixture::decoderWeightsFile(model.config,
                                                                 nolkfixture::makeDecoderWeights(model.config)));
}

}  // namespace

int main(int argc, char** argv) {
  using nolkbench::mib;
  using nolkbench::peakResidentMiB;
  using nolkbench::secondsSince;
  const std::string name = argc > 1 ? argv[1] : "small";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  if (argc > 3 || (name != "small" && name != "1b") || threads < 1 || threads > 64) {
    std::fprintf(stderr, "usage: nolk_llm_model_bench [small | 1b] [threads 1..64]\n");
    return 2;
  }
  const ModelChoice model = chooseModel(name);
  const nolkfixture::DecoderConfig& c = model.config;
  std::printf("model: %s: %d layers, embedding %d, feed-forward %d, %d heads of %d, vocabulary %d; 4-bit "
              "linears, fp32 net with int8 activations; %d threads\n",
              model.name, c.layers, c.embed(), c.ffn, c.heads, c.head_size, c.vocab, threads);

  nolkbench::TempDir dir;
  if (dir.path.empty()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const std::string model_path = dir.path + "/decoder.pb", weights_path = dir.path + "/decoder.bin";
  auto start = std::chrono::steady_clock::now();
  if (!nolkbench::runInChild([&] { return generate(model, model_path, weights_path); })) {
    std::fprintf(stderr, "cannot write the model files in %s\n", dir.path.c_str());
    return 1;
  }
  const double weights_bytes = static_cast<double>(std::filesystem::file_size(weights_path));
  std::printf("weights file: %.1f MiB on disk, generated in %.1f s\n", mib(weights_bytes), secondsSince(start));

  nolktools::ProfileCapture profile(false);
  const double resident_before = peakResidentMiB();
  NolkLLMInstance instance;
  const char* weights_files[] = {weights_path.c_str()};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.power_mode = -1;
  config.log_level = 4;  // errors only: the profile is logged as errors, the per-layer timing traces are not
  config.num_threads = threads;
  config.data_type = nolkllm::DATA_TYPE_FP32;
  config.llm_compute_type = 6;
  config.max_seq_len = c.max_seq_len;
  config.llm_model_file = model_path.c_str();
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  start = std::chrono::steady_clock::now();
  const int built = instance.createNeuralNetwork(config);
  if (built != 0) {
    std::fprintf(stderr, "createNeuralNetwork failed: %d\n", built);
    return 1;
  }
  std::printf("built in %.2f s\n", secondsSince(start));

  std::mt19937 rng(5);
  std::vector<int> prompt(kPromptTokens);
  for (int& id : prompt) id = static_cast<int>(rng() % c.vocab);
  const nolktools::GreedyRun run = nolktools::runGreedy(instance, prompt, kDecodeSteps, c.vocab, profile);
  if (!run.failure.empty()) {
    std::fprintf(stderr, "%s failed\nengine: %s\n", run.failure.c_str(), profile.lastError().c_str());
    return 1;
  }
  std::printf("prefill: %d tokens in %.3f s, %.2f tokens/s\n", kPromptTokens, run.prefill_seconds,
              kPromptTokens / run.prefill_seconds);
  std::printf("decode: %d steps in %.3f s, %.2f tokens/s\n", kDecodeSteps, run.decode_seconds,
              kDecodeSteps / run.decode_seconds);
  const double peak = peakResidentMiB();
  std::printf("peak resident memory: %.1f MiB (%.1f MiB before the build), weights on disk %.1f MiB\n", peak,
              resident_before, mib(weights_bytes));
  std::printf("\n");
  nolktools::printProfileTable(run.prefill_profile, profile.accumulated(), kDecodeSteps);
  return 0;
}
