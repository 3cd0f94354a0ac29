/*
 * Builds the shared pieces of the evaluation tests. write_model writes a simulator model and
 * derives the strategy's parameters from it. new_context fills a 3B context by hand from that
 * model and starts its pool and tokenizer; free_context must follow it to stop the pool and
 * release the tokenizer. The reference helpers turn the reference's quantised logits into
 * half-precision bits, both to compare rows and to decode greedily.
 */
#include "tests/llm_backend/apu_eval/eval_fixture.h"

#include <cstring>

#include "llm_backend/apu/npu_calls.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/fixture_params.h"
#include "tests/support/npu_fixture/apu_tensors.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace apuevaltest {

npufixture::ApuModelConfig small_config(int data_type, int rope_inputs) {
  npufixture::ApuModelConfig c;
  c.E = 32;
  c.H = 2;
  c.hd = 8;
  c.ML = 64;
  c.V = 64;
  c.layers = 2;
  c.parts = 1;
  c.prompt_rows = 8;
  c.decode_rows = 1;
  c.data_type = data_type;
  c.rope_inputs = rope_inputs;
  return c;
}

EvalModel write_model(const std::string& name, const npufixture::ApuModelConfig& cfg,
                      const std::vector<int>& overture) {
  EvalModel m;
  m.dir = npufixture::fixture_dir(name);
  m.cfg = cfg;
  m.files = npufixture::write_apu_model(m.dir, cfg);
  m.overture = overture;
  // Only rope_inputs 2 raises the version, to 3.01; every other value keeps 3.0.
  m.sdk_version = cfg.rope_inputs == 2 ? 3.01f : 3.0f;
  m.params = fixture_params(cfg, m.files);
  qel::apu_eval_params& p = m.params;
  // The overture file holds the reference's result over the overture tokens; its path and token
  // count go into the parameters so the strategy loads it.
  if (!overture.empty()) {
    const npufixture::ApuReference ref(m.files, cfg);
    p.overture_bin = m.dir + "/overture.bin";
    p.overture_token_num = static_cast<int>(overture.size());
    npufixture::write_file(p.overture_bin, npufixture::overture_file_bytes(ref, cfg, overture));
  }
  return m;
}

std::unique_ptr<qel::apu_llm_context_3b> new_context(const EvalModel& m, int seed, int workers) {
  auto ctx = std::make_unique<qel::apu_llm_context_3b>();
  ctx->model_dir = m.dir;
  // n_ctx is fixed at 48 whatever cfg.ML is.
  ctx->n_ctx = 48;
  ctx->apu_power = 100;
  ctx->rng.seed(static_cast<std::mt19937::result_type>(seed));
  ctx->setup.config.n_vocab_size = m.cfg.V;
  ctx->setup.config.chunk_num = 1;
  ctx->setup.config.mtk_sdk_version = m.sdk_version;
  ctx->setup.config.overture = !m.overture.empty();
  ctx->setup.main_params = m.params;
  ctx->allocator = std::make_unique<qel::DmaBufAllocator>();
  ctx->pool.Start(workers, false, 0);
  zelktest::VocabEntries entries;
  // Pieces w0, w1, … with scores 0, -1, -2, …; the file name depends only on V, so models of one
  // vocabulary size share a file.
  for (int i = 0; i < m.cfg.V; ++i) entries.emplace_back("w" + std::to_string(i), -static_cast<float>(i));
  tokenizer_param tp;
  tp.vocab_file = zelktest::writeLlamaVocab("vocab_" + std::to_string(m.cfg.V) + ".bin", entries);
  // A failed tokenizer init is recorded as a test failure, but the context is still returned.
  EXPECT_EQ(tokenizer_init(&ctx->tokenizer, 1, tp), 0);
  return ctx;
}

void free_context(std::unique_ptr<qel::apu_llm_context_3b>* ctx) {
  if (!*ctx) return;
  // A null pointer is left alone; otherwise the tokenizer is released and the pool stopped before
  // the context itself is destroyed.
  if ((*ctx)->tokenizer != nullptr) tokenizer_release(&(*ctx)->tokenizer);
  (*ctx)->pool.Stop();
  ctx->reset();
}

std::unique_ptr<qel::APUEval> new_eval(qel::apu_llm_context_3b* ctx, const EvalModel& m) {
  auto eval = std::make_unique<qel::APUEval>();
  // A failed init is recorded by EXPECT, and the strategy is still handed back.
  EXPECT_EQ(eval->init(ctx, &m.params), 0);
  return eval;
}

qel::llm_params_record greedy_params() {
  qel::llm_params_record r;
  r.temperature = 0.0f;
  return r;
}

namespace {

// Rounds three times to match the strategy: the scale to half precision, q to half precision, then
// their product to half precision again.
uint16_t converted(int16_t q, float output_scale) {
  const float scale = npufixture::fp16_value(npufixture::fp16_bits(output_scale));
  return npufixture::fp16_bits(npufixture::fp16_value(npufixture::fp16_bits(static_cast<float>(q))) * scale);
}

}  // namespace

std::vector<uint16_t> reference_logits(const npufixture::ApuReference& ref, const npufixture::ApuModelConfig& cfg,
                                       const std::vector<int>& sequence) {
  std::vector<uint16_t> out;
  for (int16_t q : ref.last_logits(sequence)) out.push_back(converted(q, cfg.output_scale));
  return out;
}

std::vector<uint16_t> logits_bits(const qel::APUEval& eval, int vocab) {
  std::vector<uint16_t> out(static_cast<size_t>(vocab));
  // Two bytes per logit: raw half-precision bits are copied, not converted values.
  std::memcpy(out.data(), eval.logits().data(), out.size() * 2);
  return out;
}

std::vector<int> reference_greedy(const npufixture::ApuReference& ref, const npufixture::ApuModelConfig& cfg,
                                  std::vector<int> sequence, int steps) {
  std::vector<int> out;
  for (int s = 0; s < steps; ++s) {
    const std::vector<uint16_t> row = reference_logits(ref, cfg, sequence);
    int best = 0;
    float best_value = 0.0f;
    for (size_t k = 0; k < row.size(); ++k) {
      const float v = npufixture::fp16_value(row[k]);
      // k == 0 seeds the best with the first value, and only a strictly larger value replaces it,
      // so ties go to the lowest index: equal maxima at 5 and 9 give 5.
      if (k == 0 || v > best_value) {
        best = static_cast<int>(k);
        best_value = v;
      }
    }
    out.push_back(best);
    // The chosen token is appended so the next step's reference logits include it.
    sequence.push_back(best);
  }
  return out;
}

std::vector<int> some_tokens(int n, int seed, int vocab) {
  std::vector<int> t;
  // For seed 0 and vocab 64 this gives 3, 20, 37, 54, then 71 mod 64 = 7.
  for (int i = 0; i < n; ++i) t.push_back((i * 17 + seed * 5 + 3) % vocab);
  return t;
}

// A failed bind fails the suite's setup.
void EvalTest::SetUpTestSuite() { ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY)); }

// Resetting before each test keeps the counters and recorded errors a test checks from carrying
// over.
void EvalTest::SetUp() { npu_sim::reset(); }

}  // namespace apuevaltest
