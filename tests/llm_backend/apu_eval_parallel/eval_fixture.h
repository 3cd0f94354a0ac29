// Drives the strategies that decode several tokens per run on the plain evaluation's fixture: its
// small simulator models (here with decode graphs of several rows) and hand-built 3B contexts, plus a
// driver that prefills a prompt and decodes step by step, recording what every step returned and
// where the cache stood after it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tests/llm_backend/apu_eval/eval_fixture.h"

namespace paralleltest {

using apuevaltest::EvalModel;
using apuevaltest::write_model;

// The plain evaluation's small model (int16 activations, combined rotary input) with decode graphs
// of `decode_rows` rows.
npufixture::ApuModelConfig small_config(int decode_rows);

// A 3B context for `target` (and `draft`, when given) and greedy sampling without repeat penalty, so
// that every strategy picks the model's top token whatever history it samples against.
class Context {
 public:
  explicit Context(const EvalModel& target, const EvalModel* draft = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::unique_ptr<qel::apu_llm_context_3b> owned;
  qel::apu_llm_context_3b& ctx;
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
