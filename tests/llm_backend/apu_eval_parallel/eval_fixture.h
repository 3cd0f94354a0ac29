// Runs evaluation strategies on the NPU simulator: small models written to scratch folders, a 3B
// context with its own tokenizer, allocator and worker pool, and a driver that prefills a prompt and
// decodes step by step, recording what every step returned and where the cache stood after it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/common/llm_params_record.h"
#include "tests/support/npu_fixture/apu_model_writer.h"

namespace paralleltest {

struct Model {
  npufixture::ApuModelConfig cfg;
  npufixture::ApuModelFiles files;
};

// E 32, two heads of 8, two layers, cache 64, prompt chunks of 4, V 64, int16 activations.
npufixture::ApuModelConfig small_config(int decode_rows);
// Writes `cfg` into a fresh scratch folder `name`.
Model write_model(const std::string& name, const npufixture::ApuModelConfig& cfg);
// The evaluation record of `m` as the backend fills it from a configuration.
qel::apu_eval_params eval_params(const Model& m);

// Binds the simulator's wrapper library once per process.
void bind_simulator();

// A 3B context for `target` (and `draft`, when given), its vocabulary of target.cfg.V tokens, and
// greedy sampling parameters (temperature 0, no repeat penalty), so that every strategy picks the
// model's top token.
class Context {
 public:
  explicit Context(const Model& target, const Model* draft = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  qel::apu_llm_context_3b ctx;
  qel::llm_params_record sampling;
};

// What a generation produced: the whole output, the tokens of every decode step, and pos and kv_offset
// after the prefill (entry 0) and after every step.
struct Generation {
  int ret = 0;
  std::vector<int> output;
  std::vector<std::vector<int>> steps;
  std::vector<int> pos, kv_offset;
};

// init, load_model, prefill of `prompt`, then decode steps until `n_tokens` tokens were produced (the
// last step may pass it) or the end-of-sequence token came. Stops at the first nonzero result.
// `after_step` runs after the prefill and after every step.
Generation generate(qel::APUEval& eval, Context& c, const std::vector<int>& prompt, int n_tokens, int eos = -1,
             const std::function<void()>& after_step = [] {});

}  // namespace paralleltest
