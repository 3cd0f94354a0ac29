/*
 * Builds the fixture's small model config with a chosen number of decode rows, and owns a 3B
 * context with greedy sampling for the target and optional draft model. It also runs a whole
 * generation: init, load_model, prefill, then decode steps. Each step's tokens are recorded, along
 * with pos and kv_offset after the prefill and after every step.
 */
#include "tests/llm_backend/apu_eval_parallel/eval_fixture.h"

namespace paralleltest {

npufixture::ApuModelConfig small_config(int decode_rows) {
  npufixture::ApuModelConfig cfg = apuevaltest::small_config(2, 1);
  cfg.decode_rows = decode_rows;
  return cfg;
}

Context::Context(const EvalModel& target, const EvalModel* draft)
    : owned(apuevaltest::new_context(target)), ctx(*owned), sampling(apuevaltest::greedy_params()) {
  if (draft != nullptr) ctx.setup.draft_params = draft->params;
  sampling.repeat_penalty = 1.0f;
}

Context::~Context() { apuevaltest::free_context(&owned); }

Generation generate(qel::APUEval& eval, Context& c, const std::vector<int>& prompt, int n_tokens, int eos,
                    const std::function<void()>& after_step) {
  Generation run;
  eval.init(&c.ctx, &c.ctx.setup.main_params);
  // Each stage stores its result in run.ret and returns at the first nonzero one, keeping whatever
  // was recorded so far.
  if ((run.ret = eval.load_model("tiny")) != 0) return run;
  std::vector<int> tokens = prompt;
  if ((run.ret = eval.eval_model_prefill(tokens, &c.sampling)) != 0) return run;
  // The prefill leaves the tokens it produced in tokens, and these start the output.
  run.output = tokens;
  run.pos.push_back(eval.params().pos);
  run.kv_offset.push_back(eval.params().kv_offset);
  after_step();
  // The limit is checked only before a step, so a step yielding several tokens can pass n_tokens;
  // eos is compared with the last token only.
  while (static_cast<int>(run.output.size()) < n_tokens && run.output.back() != eos) {
    if ((run.ret = eval.eval_model_decode(tokens, &c.sampling)) != 0) return run;
    run.steps.push_back(tokens);
    run.output.insert(run.output.end(), tokens.begin(), tokens.end());
    run.pos.push_back(eval.params().pos);
    run.kv_offset.push_back(eval.params().kv_offset);
    after_step();
  }
  return run;
}

}  // namespace paralleltest
