// Host driver: loads backend plug-ins, creates the backend registered under an id, configures it and
// streams the answer to a prompt to standard output, followed by its timing report.
//
//   qel_run --plugin LIB [--plugin LIB ...] --id N --prompt TEXT [--model-dir DIR] [--variant S]
//           [--platform S] [--seed N] [--threads N] [--max-tokens N] [--n-ctx N] [--power N]
//           [--top-k N] [--top-p F] [--temp F] [--repeat-penalty F]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"

namespace {

// Exits with 2 for a usage error, apart from the 1 used for load, lookup or run failures.
int usage() {
  std::fprintf(stderr,
               "usage: qel_run --plugin LIB [--plugin LIB ...] --id N --prompt TEXT [--model-dir DIR]\n"
               "               [--variant S] [--platform S] [--seed N] [--threads N] [--max-tokens N]\n"
               "               [--n-ctx N] [--power N] [--top-k N] [--top-p F] [--temp F]\n"
               "               [--repeat-penalty F]\n");
  return 2;
}

// Accepts only a whole decimal text in int range, for example "12x", "" and "2147483648" all fail.
// The range is checked on the long result, because strtol can return values beyond int.
bool parse_int(const char* text, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  *value = static_cast<int>(v);
  return true;
}

bool parse_float(const char* text, float* value) {
  char* end = nullptr;
  *value = std::strtof(text, &end);
  // Rejects trailing characters, so "0.9f" fails while "0.9" passes.
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> plugins;
  std::string prompt, model_dir = "/data/local/tmp", variant;
  int id = -1;
  bool have_id = false, have_prompt = false;
  // Defaults that any later option overrides.
  qel::llm_params params;
  params.seed = -1;
  params.thread_count = 4;
  params.max_output_tokens = 128;
  params.int_56 = 8;
  params.n_ctx = 512;
  params.power_level = 100;
  params.top_k = 40;
  params.top_p = 0.95f;
  params.temperature = 0.8f;
  params.repeat_penalty = 1.1f;

  // Every option takes exactly one value. An option that is last, with no value after it, is a
  // usage error.
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    bool ok = true;
    // `--plugin` accumulates. Every other option keeps its last occurrence.
    if (!std::strcmp(opt, "--plugin")) plugins.push_back(value);
    else if (!std::strcmp(opt, "--id")) ok = have_id = parse_int(value, &id);
    else if (!std::strcmp(opt, "--prompt")) prompt = value, have_prompt = true;
    else if (!std::strcmp(opt, "--model-dir")) model_dir = value;
    else if (!std::strcmp(opt, "--variant")) variant = value;
    else if (!std::strcmp(opt, "--platform")) params.platform = value;
    else if (!std::strcmp(opt, "--seed")) ok = parse_int(value, &params.seed);
    else if (!std::strcmp(opt, "--threads")) ok = parse_int(value, &params.thread_count);
    else if (!std::strcmp(opt, "--max-tokens")) ok = parse_int(value, &params.max_output_tokens);
    else if (!std::strcmp(opt, "--n-ctx")) ok = parse_int(value, &params.n_ctx);
    else if (!std::strcmp(opt, "--power")) ok = parse_int(value, &params.power_level);
    else if (!std::strcmp(opt, "--top-k")) ok = parse_int(value, &params.top_k);
    else if (!std::strcmp(opt, "--top-p")) ok = parse_float(value, &params.top_p);
    else if (!std::strcmp(opt, "--temp")) ok = parse_float(value, &params.temperature);
    else if (!std::strcmp(opt, "--repeat-penalty")) ok = parse_float(value, &params.repeat_penalty);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "qel_run: bad option %s %s\n", opt, value);
      return usage();
    }
  }
  // A plug-in, an id and a prompt are required. The model directory defaults to /data/local/tmp.
  if (plugins.empty() || !have_id || !have_prompt) return usage();

  // The plug-ins register their creators from their static initialisers while they load.
  for (const std::string& plugin : plugins) {
    // RTLD_NOW makes unresolved symbols fail here instead of mid-run. RTLD_GLOBAL exposes each
    // library's symbols to the plug-ins loaded after it.
    if (dlopen(plugin.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::fprintf(stderr, "qel_run: cannot load %s: %s\n", plugin.c_str(), dlerror());
      return 1;
    }
  }
  // Checked before running so the ids that are registered can be listed on stderr.
  if (qel::findLLMBackendCreator(id) == nullptr) {
    std::fprintf(stderr, "qel_run: no backend registered under id %d; registered:", id);
    for (int registered : qel::registeredLLMBackendIds()) std::fprintf(stderr, " %d", registered);
    std::fprintf(stderr, "\n");
    return 1;
  }

  // These point into locals that live until main returns, so they stay valid through the whole
  // run.
  params.model_dir = model_dir.c_str();
  params.model_variant = variant.c_str();
  const int rc = qel::run_llm_backend(id, params, prompt, stdout);
  // Every failing code from the run, -1 included, becomes exit status 1.
  return rc == 0 ? 0 : 1;
}
