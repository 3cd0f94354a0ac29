// Fixture of the evaluation-strategy tests: a small simulator model written under the names the
// strategy is given, a hand-built 3B context (allocator, worker pool, generator, tokenizer of the
// model's vocabulary) and the greedy answer of the independent reference.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/common/llm_params_record.h"
#include "tests/support/npu_fixture/apu_model_writer.h"
#include "tests/support/npu_fixture/apu_reference.h"

namespace apuevaltest {

struct EvalModel {
  std::string dir;
  npufixture::ApuModelConfig cfg;
  npufixture::ApuModelFiles files;
  std::vector<int> overture;  // the tokens the overture file holds; empty without one
  qel::apu_eval_params params;
  float sdk_version = 3.0f;  // above 3.0 when the graphs take cos and sin apart
};

// E 32, two heads of 8, cache 64, chunk 8, two layers, V 64, one-row decode.
npufixture::ApuModelConfig small_config(int data_type, int rope_inputs);

// Writes the model into a fresh scratch folder `name`, with an overture of `overture` tokens when not
// empty, and fills the parameters the backend would hand the strategy.
EvalModel write_model(const std::string& name, const npufixture::ApuModelConfig& cfg,
                      const std::vector<int>& overture = {});

// A 3B context as the backend builds it for `m`, with its own tokenizer, pool of `workers` workers (none
// when negative) and allocator.
std::unique_ptr<qel::apu_llm_context_3b> new_context(const EvalModel& m, int seed = 5, int workers = 3);
void free_context(std::unique_ptr<qel::apu_llm_context_3b>* ctx);

// A strategy initialised on `ctx` with m.params; load_model is left to the caller.
std::unique_ptr<qel::APUEval> new_eval(qel::apu_llm_context_3b* ctx, const EvalModel& m);

// Sampling parameters that pick the first largest logit.
qel::llm_params_record greedy_params();

// The next `steps` tokens of greedy decoding after `sequence` (overture prefix included), from the
// reference's logits converted to half precision as the strategy converts them.
std::vector<int> reference_greedy(const npufixture::ApuReference& ref, const npufixture::ApuModelConfig& cfg,
                                  std::vector<int> sequence, int steps);

// The half-precision bits the strategy must hold after evaluating `sequence`: the reference's last
// logits row converted as the strategy converts it; and the bits of the strategy's first logits row.
std::vector<uint16_t> reference_logits(const npufixture::ApuReference& ref, const npufixture::ApuModelConfig& cfg,
                                       const std::vector<int>& sequence);
std::vector<uint16_t> logits_bits(const qel::APUEval& eval, int vocab);

// `n` token ids of the model's vocabulary, varied by `seed`.
std::vector<int> some_tokens(int n, int seed, int vocab = 64);

// Binds the simulator's APU front once per test binary and resets its state before each test.
class EvalTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  void SetUp() override;
};

}  // namespace apuevaltest
