// The main job: builds an LLM net from a model description and a weights file through the exported
// API, prefills a prompt of token ids, decodes greedily and prints a summary: the model, the tokens, the
// speed of both phases and the engine's per-operator profile. The engine's own log is held back unless
// --log-level asks for it (0 everything .. 5 silent); the profile is read from it either way.
//
//   nolk_main <model file> <weights file> [decode steps] [prompt ids...] [--log-level N]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nolk_instance.h"
#include "nolk_log_level.h"
#include "tools/host_run/greedy_run.h"
#include "tools/host_run/profile_capture.h"
#include "tools/host_run/profile_table.h"

namespace {

constexpr char kUsage[] =
    "usage: nolk_main <model file> <weights file> [decode steps] [prompt ids...] [--log-level 0..5]\n";
// The quietest level that still writes the profile: the CPU runtime logs it at error priority.
constexpr int kProfileLevel = 4;
// The fixture decoder's limits: vocabulary size and cache capacity.
constexpr int kVocab = 256;
constexpr int kMaxSeqLen = 64;
constexpr int kThreads = 4;

bool parseInt(const char* text, int lo, int hi, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *value = static_cast<int>(v);
  return true;
}

struct Options {
  const char* model = nullptr;
  const char* weights = nullptr;
  int steps = 20;
  std::vector<int> prompt;
  int log_level = -1;  // -1: hold the engine's log back
};

// Parses the arguments; prints why and returns false when they are not usable.
bool parseOptions(int argc, char** argv, Options* options) {
  std::vector<const char*> positional;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) != "--log-level") {
      positional.push_back(argv[a]);
    } else if (a + 1 == argc || !parseInt(argv[++a], 0, 5, &options->log_level)) {
      std::fprintf(stderr, "--log-level takes a level in 0..5\n");
      return false;
    }
  }
  if (positional.size() < 2) {
    std::fputs(kUsage, stderr);
    return false;
  }
  options->model = positional[0];
  options->weights = positional[1];
  if (positional.size() > 2 && !parseInt(positional[2], 1, kMaxSeqLen - 1, &options->steps)) {
    std::fprintf(stderr, "decode steps must be 1..%d\n", kMaxSeqLen - 1);
    return false;
  }
  for (size_t a = 3; a < positional.size(); ++a) {
    int id = 0;
    if (!parseInt(positional[a], 0, kVocab - 1, &id)) {
      std::fprintf(stderr, "token id '%s' is not in 0..%d\n", positional[a], kVocab - 1);
      return false;
    }
    options->prompt.push_back(id);
  }
  if (options->prompt.empty()) options->prompt = {1, 17, 42, 99, 128, 7, 63, 200, 31, 5, 88, 250};
  if (static_cast<int>(options->prompt.size()) + options->steps > kMaxSeqLen) {
    std::fprintf(stderr, "prompt plus decode steps exceed %d tokens\n", kMaxSeqLen);
    return false;
  }
  return true;
}

double fileMiB(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_size / (1024.0 * 1024.0) : 0.0;
}

void printIds(const char* label, const std::vector<int>& ids) {
  std::printf("%s (%zu):", label, ids.size());
  for (int id : ids) std::printf(" %d", id);
  std::printf("\n");
}

// A failed step, with the engine's last error when its log was held back.
int fail(const std::string& what, const nolktools::ProfileCapture& capture) {
  std::fprintf(stderr, "%s failed\n", what.c_str());
  if (!capture.lastError().empty()) std::fprintf(stderr, "engine: %s\n", capture.lastError().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) return 2;
  const bool show_log = options.log_level >= 0;
  const int level = show_log ? options.log_level : kProfileLevel;
  nolktools::ProfileCapture capture(show_log);
  *nolkllm::getLogLevel() = level;

  NolkLLMInstance instance;
  std::printf("nolk engine %s\n", instance.getNolkVersion());
  const char* weights_files[] = {options.weights};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.power_mode = -1;
  config.log_level = level;  // every build stores its level again
  config.num_threads = kThreads;
  config.data_type = nolkllm::DATA_TYPE_FP32;
  config.max_seq_len = kMaxSeqLen;
  config.llm_model_file = options.model;
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  const int built = instance.createNeuralNetwork(config);
  if (built != 0) return fail("createNeuralNetwork (code " + std::to_string(built) + ")", capture);
  std::printf("model: %s (%.2f MiB of weights), vocabulary %d, cache %d tokens; fp32 net, %d threads\n",
              options.model, fileMiB(options.weights), kVocab, kMaxSeqLen, kThreads);

  const int decode_steps = options.steps - 1;
  const nolktools::GreedyRun run = nolktools::runGreedy(instance, options.prompt, decode_steps, kVocab, capture);
  if (!run.failure.empty()) return fail(run.failure, capture);

  printIds("prompt", options.prompt);
  printIds("generated", run.generated);
  std::printf("prefill: %zu tokens, %.2f tokens/s\n", options.prompt.size(),
              options.prompt.size() / run.prefill_seconds);
  if (decode_steps > 0) std::printf("decode: %d tokens, %.2f tokens/s\n", decode_steps, decode_steps / run.decode_seconds);
  std::printf("\n");
  nolktools::printProfileTable(run.prefill_profile, capture.accumulated(), decode_steps);
  if (!show_log) {
    std::printf("\n%d engine log messages held back; --log-level 0..5 shows them\n", capture.heldBack());
  }
  return 0;
}
