// Lookahead and speculative decoding against the plain evaluation, on the NPU simulator's small
// decoder model, for a prompt whose n-grams repeat and one whose do not. Each iteration loads the
// model and generates Arg tokens greedily. Reported per run:
//   target_runs_per_token  decode-graph runs of the target model per token produced by decode steps
//                          (1 for the plain evaluation; lower is better);
//   accept_rate            accepted / tested guesses (the context's accepted and predicted counters,
//                          as print_timing reports them; lookahead can exceed 1 when a stale guess
//                          beyond the chain happens to match).
// The speculative draft is the target's own weights run as a one-row plain evaluation, the most
// agreeable draft there is: its rate shows what the verification keeps, not what a weaker draft
// would propose.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "llm_backend/apu/apu_eval_lookahead.h"
#include "llm_backend/apu/apu_eval_speculative.h"
#include "llm_backend/apu/npu_calls.h"
#include "tests/llm_backend/apu_eval_parallel/eval_fixture.h"

namespace {

using paralleltest::Context;
using paralleltest::EvalModel;
using paralleltest::Generation;

const std::vector<int> kRepetitive = {5, 9, 12, 5, 9, 12, 5, 9, 12, 5, 9, 12, 5, 9};
const std::vector<int> kVaried = {3, 17, 29, 41, 8, 55, 23, 12, 60, 34, 47, 19, 6, 38};
constexpr int kCache = 256;

npufixture::ApuModelConfig config(int decode_rows) {
  npufixture::ApuModelConfig cfg = paralleltest::small_config(decode_rows);
  cfg.ML = kCache;
  return cfg;
}

const EvalModel& model(int decode_rows, bool strict = true) {
  static EvalModel models[2][5];
  EvalModel& m = models[strict ? 1 : 0][decode_rows];
  if (m.files.decode_graphs.empty()) {
    npufixture::ApuModelConfig cfg = config(decode_rows);
    cfg.strict = strict;
    m = paralleltest::write_model("bench_" + std::to_string(decode_rows) + (strict ? "" : "_lenient"), cfg);
  }
  return m;
}

enum class Strategy { Plain, Lookahead, Speculative };

void BM_Generate(benchmark::State& state, Strategy strategy, const std::vector<int>* prompt) {
  static const bool bound = qel::nolk_env_init(NPU_LIBRARY);
  if (!bound) {
    state.SkipWithError("the simulator's wrapper library did not bind");
    return;
  }
  const int tokens = static_cast<int>(state.range(0));
  const int rows = strategy == Strategy::Plain ? 1 : 4;
  const EvalModel& target = model(rows);
  const EvalModel* draft = strategy == Strategy::Speculative ? &model(1, false) : nullptr;
  int64_t runs = 0, decoded = 0, accepted = 0, tested = 0;
  for (auto _ : state) {
    Context c(target, draft);
    std::unique_ptr<qel::APUEval> eval;
    switch (strategy) {
      case Strategy::Plain: eval = std::make_unique<qel::APUEval>(); break;
      case Strategy::Lookahead: eval = std::make_unique<qel::APUEvalLookahead>(); break;
      case Strategy::Speculative: eval = std::make_unique<qel::APUEvalSpeculative>(); break;
    }
    const Generation run = paralleltest::generate(*eval, c, *prompt, tokens);
    if (run.ret != 0) {
      state.SkipWithError("generation failed");
      return;
    }
    runs += static_cast<int64_t>(run.steps.size());
    decoded += static_cast<int64_t>(run.output.size()) - 1;
    accepted += c.ctx.n_accepted;
    tested += c.ctx.n_predicted;
  }
  state.counters["target_runs_per_token"] = decoded > 0 ? static_cast<double>(runs) / decoded : 0.0;
  state.counters["accept_rate"] = tested > 0 ? static_cast<double>(accepted) / tested : 0.0;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond); }

BENCHMARK_CAPTURE(BM_Generate, plain_repetitive, Strategy::Plain, &kRepetitive)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Generate, plain_varied, Strategy::Plain, &kVaried)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Generate, lookahead_repetitive, Strategy::Lookahead, &kRepetitive)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Generate, lookahead_varied, Strategy::Lookahead, &kVaried)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Generate, speculative_repetitive, Strategy::Speculative, &kRepetitive)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Generate, speculative_varied, Strategy::Speculative, &kVaried)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
