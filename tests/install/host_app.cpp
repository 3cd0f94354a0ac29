// Builds a small decoder through the installed engine and generates a few tokens greedily; touches the
// tokenizer, the business manager and the backend interface so that every installed header is compiled
// and the libraries' symbols are resolved from the prefix. It knows only the installed headers, so it
// has its own greedy step rather than the in-tree programs' tools/host_run.
//
//   host_app <model file> <weights file>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "llm_backend.h"
#include "nolk_build_config.h"
#include "nolk_business_manager.h"
#include "nolk_instance.h"
#include "nolk_log_level.h"
#include "zelk_tokenizer.h"

namespace {

constexpr int kVocab = 256;
constexpr int kSteps = 4;

int greedyStep(NolkLLMInstance& instance, const std::vector<int>& ids, int n_past) {
  int shape[] = {1, static_cast<int>(ids.size())};
  const int size = static_cast<int>(ids.size());
  if (instance.setInput("input_ids", ids.data(), shape, 2, 4 * size, 0, 0, false, false, n_past) != 0) return -1;
  if (instance.forward() != 0) return -1;
  std::vector<float> last(kVocab);
  if (instance.getOutput("logits", last.data(), (size - 1) * kVocab, kVocab) != 0) return -1;
  return static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
}

int fail(const char* what) {
  std::fprintf(stderr, "host_app: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: host_app <model file> <weights file>");
  *nolkllm::getLogLevel() = 5;  // silent until the build sets the configured level

  void* tokenizer = nullptr;
  tokenizer_param param;
  param.vocab_file = "missing.vocab";
  if (tokenizer_init(&tokenizer, 1, param) != -1 || tokenizer != nullptr) return fail("tokenizer_init");
  NOLKBusinessManager manager(true);
  if (manager.getMaxFeatureLen(0) != -1) return fail("business manager");
  if (sizeof(qel::llm_params) < 160 || qel::LLM_BACKEND_APU_3B != 2) return fail("backend interface");

  NolkLLMInstance instance;
  const char* weights_files[] = {argv[2]};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.log_level = 5;
  config.num_threads = 2;
  config.data_type = nolkllm::DATA_TYPE_FP32;
  config.max_seq_len = 16;
  config.llm_model_file = argv[1];
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  if (instance.createNeuralNetwork(config) != 0) return fail("createNeuralNetwork");
  if (*nolkllm::getLogLevel() != 5) return fail("log level");

  std::vector<int> tokens{1, 17, 42, 99};
  int next = greedyStep(instance, tokens, 0);
  for (int t = 0; next >= 0 && t < kSteps; ++t) {
    tokens.push_back(next);
    next = greedyStep(instance, {next}, static_cast<int>(tokens.size()) - 1);
  }
  if (next < 0) return fail("generation");
  std::printf("host_app: engine %s generated", instance.getNolkVersion());
  for (size_t i = 4; i < tokens.size(); ++i) std::printf(" %d", tokens[i]);
  std::printf("\n");
  return 0;
}
