// The main job: builds an LLM net from a model description and a weights file through the exported
// API, prefills a prompt of token ids, decodes greedily and reports the tokens and the speed. The engine
// logs its per-operator profile after every forward pass.
//
//   nolk_main <model file> <weights file> [decode steps] [prompt ids...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nolk_instance.h"

namespace {

// The fixture decoder's limits: vocabulary size and cache capacity.
constexpr int kVocab = 256;
constexpr int kMaxSeqLen = 64;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One step: feeds `ids` at n_past and returns the next token (greedy on the last row), or -1.
int step(NolkLLMInstance& instance, const std::vector<int>& ids, int n_past) {
  int shape[] = {1, static_cast<int>(ids.size())};
  const int size = static_cast<int>(ids.size());
  if (instance.setInput("input_ids", ids.data(), shape, 2, 4 * size, 0, 0, false, false, n_past) != 0) return -1;
  if (instance.forward() != 0) return -1;
  std::vector<float> last(kVocab);
  if (instance.getOutput("logits", last.data(), (size - 1) * kVocab, kVocab) != 0) return -1;
  return static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
}

bool parseId(const char* text, int limit, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v >= limit) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  NolkLLMInstance instance;
  std::printf("nolk engine %s\n", instance.getNolkVersion());
  if (argc < 3) {
    std::fprintf(stderr, "usage: nolk_main <model file> <weights file> [decode steps] [prompt ids...]\n");
    return 2;
  }
  int steps = 20;
  if (argc > 3 && (!parseId(argv[3], kMaxSeqLen, &steps) || steps < 1)) {
    std::fprintf(stderr, "decode steps must be 1..%d\n", kMaxSeqLen - 1);
    return 2;
  }
  std::vector<int> prompt;
  for (int a = 4; a < argc; ++a) {
    int id = 0;
    if (!parseId(argv[a], kVocab, &id)) {
      std::fprintf(stderr, "token id '%s' is not in 0..%d\n", argv[a], kVocab - 1);
      return 2;
    }
    prompt.push_back(id);
  }
  if (prompt.empty()) prompt = {1, 17, 42, 99, 128, 7, 63, 200, 31, 5, 88, 250};
  if (static_cast<int>(prompt.size()) + steps > kMaxSeqLen) {
    std::fprintf(stderr, "prompt plus decode steps exceed %d tokens\n", kMaxSeqLen);
    return 2;
  }

  const char* weights_files[] = {argv[2]};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.power_mode = -1;
  config.num_threads = 4;
  config.data_type = nolkllm::DATA_TYPE_FP32;
  config.max_seq_len = kMaxSeqLen;
  config.llm_model_file = argv[1];
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  const int built = instance.createNeuralNetwork(config);
  if (built != 0) {
    std::fprintf(stderr, "createNeuralNetwork failed: %d\n", built);
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  int next = step(instance, prompt, 0);
  const double prefill_s = secondsSince(start);
  if (next < 0) {
    std::fprintf(stderr, "prefill failed\n");
    return 1;
  }
  std::vector<int> generated{next};
  start = std::chrono::steady_clock::now();
  for (int t = 1; t < steps; ++t) {
    next = step(instance, {next}, static_cast<int>(prompt.size()) + t - 1);
    if (next < 0) {
      std::fprintf(stderr, "decode step %d failed\n", t);
      return 1;
    }
    generated.push_back(next);
  }
  const double decode_s = secondsSince(start);

  std::printf("prompt:");
  for (int id : prompt) std::printf(" %d", id);
  std::printf("\ngenerated:");
  for (int id : generated) std::printf(" %d", id);
  std::printf("\nprefill: %zu tokens, %.2f tokens/s\n", prompt.size(), prompt.size() / prefill_s);
  if (steps > 1) std::printf("decode: %d tokens, %.2f tokens/s\n", steps - 1, (steps - 1) / decode_s);
  return 0;
}
