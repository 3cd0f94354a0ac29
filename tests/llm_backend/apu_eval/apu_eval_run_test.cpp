// Prefill and decode of the plain strategy on the simulator in strict mode, against the independent
// reference: chunked prompts of every shape, both element types, both rotary layouts, with and without an
// overture, the cache offsets they leave, capacity limits, later prompts of a conversation and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using apuevaltest::EvalModel;
using apuevaltest::EvalTest;

// Three tokens placed ahead of every prompt in the overture variants. The reference always
// evaluates them before the prompt.
const std::vector<int> kOverture = {1, 9, 4};

// Loads on construction and tears down strategy then context. Sampling uses greedy parameters, so
// the output can be compared token by token with the reference.
struct Session {
  std::unique_ptr<qel::apu_llm_context_3b> ctx;
  std::unique_ptr<qel::APUEval> eval;
  qel::llm_params_record params = apuevaltest::greedy_params();

  explicit Session(const EvalModel& m) : ctx(apuevaltest::new_context(m)), eval(apuevaltest::new_eval(ctx.get(), m)) {
    EXPECT_EQ(eval->load_model("variant"), 0);
  }
  ~Session() {
    eval.reset();
    apuevaltest::free_context(&ctx);
  }
  // Prefill, then `steps` decodes each fed the previous token; every sampled token in order.
  std::vector<int> generate(const std::vector<int>& prompt, int steps) {
    std::vector<int> out, tokens = prompt;
    // A successful prefill replaces `tokens` with exactly the one sampled token.
    EXPECT_EQ(eval->eval_model_prefill(tokens, &params), 0);
    EXPECT_EQ(tokens.size(), 1u);
    // Returns what was collected, instead of indexing a vector of the wrong size.
    if (tokens.size() != 1) return out;
    out.push_back(tokens[0]);
    for (int s = 0; s < steps; ++s) {
      // The same vector is fed back, so each decode evaluates the token sampled by the step
      // before.
      EXPECT_EQ(eval->eval_model_decode(tokens, &params), 0) << "step " << s;
      if (tokens.size() != 1) return out;
      out.push_back(tokens[0]);
    }
    return out;
  }
};

// `a` is taken by value and returned with `b` appended, leaving the caller's vectors unchanged.
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Covers 2 element types × 2 rotary layouts × overture or none, which is 8 models. Each model runs
// prompts of 8, 13, 25 and 1 tokens.
TEST_F(EvalTest, PromptsGenerateTheReferenceTokens) {
  const int tp = 8, steps = 20;
  for (int data_type : {1, 2})
    for (int rope_inputs : {1, 2})
      for (bool with_overture : {false, true}) {
        const std::string name = "gen_t" + std::to_string(data_type) + "_r" + std::to_string(rope_inputs) +
                                 (with_overture ? "_ov" : "");
        SCOPED_TRACE(name);
        const EvalModel m = apuevaltest::write_model(name, apuevaltest::small_config(data_type, rope_inputs),
                                                     with_overture ? kOverture : std::vector<int>{});
        const npufixture::ApuReference ref(m.files, m.cfg);
        const int ot = static_cast<int>(m.overture.size());
        // Bytes of one cache row of one head, hd elements of two bytes.
        const int row = m.cfg.hd * 2;
        for (int n : {tp, tp + 5, 3 * tp + 1, 1}) {
          SCOPED_TRACE("prompt of " + std::to_string(n));
          npu_sim::reset();
          Session s(m);
          const std::vector<int> prompt = apuevaltest::some_tokens(n, n + data_type);
          std::vector<int> tokens = prompt;
          ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
          // The first chunk of an empty cache lands at the windows' tail; an overture makes it an append.
          EXPECT_EQ(s.eval->params().pos, ot + n);
          // Without an overture, n = 13 gives (13-8)*row and n = 8 or 1 gives 0, because the first
          // chunk sits at the windows' tail. With an overture, n = 13 gives 13*row.
          EXPECT_EQ(s.eval->params().kv_offset, (ot > 0 ? n : n - std::min(n, tp)) * row);
          // One prompt-graph run per chunk, ceil(n/tp): 8 → 1, 13 → 2, 25 → 4, 1 → 1.
          EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).executions, (n + tp - 1) / tp);
          // Logits are compared bitwise against the reference over the overture plus the prompt.
          EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V),
                    apuevaltest::reference_logits(ref, m.cfg, concat(m.overture, prompt)));
          std::vector<int> generated = tokens;
          for (int step = 0; step < steps; ++step) {
            ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
            ASSERT_EQ(tokens.size(), 1u);
            generated.push_back(tokens[0]);
          }
          // 21 tokens: the one from prefill plus 20 decodes.
          EXPECT_EQ(generated, apuevaltest::reference_greedy(ref, m.cfg, concat(m.overture, prompt), steps + 1));
          EXPECT_EQ(s.eval->params().pos, ot + n + steps);
          // Each decode moves the offset by one row from its value after prefill.
          EXPECT_EQ(s.eval->params().kv_offset, (ot > 0 ? n + steps : n - std::min(n, tp) + steps) * row);
          // The total counts prompt and decode tokens but not the overture.
          EXPECT_EQ(s.eval->token_total(), n + steps);
          // The streamed `front()` is evaluated only when the expectation fails, that is, when
          // errors is not empty.
          EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
        }
      }
}

TEST_F(EvalTest, LaterPromptsContinueTheConversation) {
  for (bool with_overture : {false, true}) {
    SCOPED_TRACE(with_overture ? "overture" : "no overture");
    npu_sim::reset();
    const EvalModel m = apuevaltest::write_model(with_overture ? "turns_ov" : "turns", apuevaltest::small_config(2, 1),
                                                 with_overture ? kOverture : std::vector<int>{});
    const npufixture::ApuReference ref(m.files, m.cfg);
    Session s(m);
    // Sequence the reference sees: overture, then the first five-token prompt.
    std::vector<int> sequence = concat(m.overture, apuevaltest::some_tokens(5, 1));
    // The first token comes from prefill and four more from decodes, five in all.
    std::vector<int> answer = s.generate(apuevaltest::some_tokens(5, 1), 4);
    EXPECT_EQ(answer, apuevaltest::reference_greedy(ref, m.cfg, sequence, 5));
    sequence = concat(sequence, answer);
    // The last answer token has been sampled but not yet evaluated, so the logits match the
    // sequence without it.
    EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V),
              apuevaltest::reference_logits(ref, m.cfg, std::vector<int>(sequence.begin(), sequence.end() - 1)));
    // The backend feeds the last answer token with the next prompt, without a reset; a partial chunk
    // was the last prefill run, so this one starts from a fresh causal mask.
    for (int turn = 0; turn < 2; ++turn) {
      // Each new prompt starts with the unevaluated last answer token, followed by 10 or 11 new
      // tokens.
      const std::vector<int> prompt = concat({sequence.back()}, apuevaltest::some_tokens(10 + turn, 2 + turn));
      // Removed here and re-added as the first prompt token, so the reference sequence holds it
      // only once.
      sequence.pop_back();
      sequence = concat(sequence, prompt);
      std::vector<int> tokens = prompt;
      ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
      EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V), apuevaltest::reference_logits(ref, m.cfg, sequence))
          << "turn " << turn;
      answer = tokens;
      for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
        answer.push_back(tokens.at(0));
      }
      EXPECT_EQ(answer, apuevaltest::reference_greedy(ref, m.cfg, sequence, 4)) << "turn " << turn;
      sequence = concat(sequence, answer);
    }
    // Every token except the final sampled one has been evaluated, so `pos` is one less than the
    // sequence length.
    EXPECT_EQ(s.eval->params().pos, static_cast<int>(sequence.size()) - 1);
    EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  }
}

TEST_F(EvalTest, CapacityLimits) {
  for (bool with_overture : {false, true}) {
    SCOPED_TRACE(with_overture ? "overture" : "no overture");
    npu_sim::reset();
    const EvalModel m = apuevaltest::write_model(with_overture ? "cap_ov" : "cap", apuevaltest::small_config(1, 1),
                                                 with_overture ? kOverture : std::vector<int>{});
    const int ML = m.cfg.ML, ot = static_cast<int>(m.overture.size());
    Session s(m);
    nolktest::LogCapture log;
    // Adding the overture gives ML+1 positions, one past capacity. The message reports only the
    // prompt's own count.
    std::vector<int> tokens = apuevaltest::some_tokens(ML + 1 - ot, 3);
    EXPECT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 4);
    EXPECT_TRUE(log.contains("promot token num: " + std::to_string(ML + 1 - ot) + " is larger than max cache size: " +
                             std::to_string(ML) + ", "));
    EXPECT_TRUE(log.contains("eval_model_prefill: inner_eval_model_prefill failed, ret = 4"));
    // A refused prompt runs no chunk and leaves the position at zero.
    EXPECT_EQ(s.eval->params().pos, 0);
    EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).executions, 0);

    // A prompt that leaves one position: one decode fits, the next does not.
    tokens = apuevaltest::some_tokens(ML - 1 - ot, 4);
    // Overture plus prompt fill ML-1 positions, and evaluating the sampled token in the next
    // decode reaches ML.
    ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
    ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
    EXPECT_EQ(s.eval->params().pos, ML);
    const int offset = s.eval->params().kv_offset;
    log.clear();
    // A further decode would need position ML+1. It is refused with 4, and the position and offset
    // stay unchanged.
    EXPECT_EQ(s.eval->eval_model_decode(tokens, &s.params), 4);
    EXPECT_TRUE(log.contains("promot token num: " + std::to_string(ML + 1) + " is larger than max cache size: " +
                             std::to_string(ML) + ", "));
    EXPECT_TRUE(log.contains("eval_model_decode: inner_eval_model_decode failed, ret = 4"));
    EXPECT_EQ(s.eval->params().pos, ML);
    EXPECT_EQ(s.eval->params().kv_offset, offset);
    EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  }
}

// Every case must return 4 and leave `pos` and `kv_offset` as they were before the call.
TEST_F(EvalTest, RefusedInputsAndFailedRuns) {
  const EvalModel m = apuevaltest::write_model("refused_runs", apuevaltest::small_config(2, 2));
  struct Case {
    const char* name;
    std::vector<int> prompt;  // a decode when empty and `decode` is set
    bool decode;
    std::vector<int> decode_tokens;
    const char* fault;  // simulator fault to inject, or null
    std::string message;
  } cases[] = {
      {"empty prompt", {}, false, {}, nullptr, "inner_eval_model_prefill: empty prompt"},
      {"token past the table", {3, 64}, false, {}, nullptr, "token 64 is outside the embedding table of 64 rows"},
      {"negative token", {-1}, false, {}, nullptr, "token -1 is outside the embedding table of 64 rows"},
      {"prompt run fails", {1, 2, 3}, false, {}, "exec", "inner_eval_model_prefill: nolk_model_32t0_eval_internal failed"},
      {"decode without a token", {1, 2, 3}, true, {}, nullptr, "inner_eval_model_decode: 0 tokens for a decode of 1"},
      {"decode token past the table", {1, 2, 3}, true, {70}, nullptr, "token 70 is outside the embedding table"},
      {"decode run fails", {1, 2, 3}, true, {7}, "exec", "inner_eval_model_decode: nolk_model_eval_1t_internal failed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    npu_sim::reset();
    Session s(m);
    std::vector<int> tokens = c.prompt;
    // Decode cases first run a successful prefill, so the decode has a cache to extend.
    if (c.decode) {
      ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
    }
    const int pos = s.eval->params().pos, offset = s.eval->params().kv_offset;
    // Arms the case's simulator fault just before the call under test, so the preceding prefill is
    // not affected.
    if (c.fault != nullptr) npu_sim::fail_next(c.fault, 1, 7);
    nolktest::LogCapture log;
    // Decode cases replace the sampled token with their own input; an empty vector tests a decode
    // without a token.
    tokens = c.decode ? c.decode_tokens : c.prompt;
    EXPECT_EQ(c.decode ? s.eval->eval_model_decode(tokens, &s.params) : s.eval->eval_model_prefill(tokens, &s.params),
              4);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_EQ(s.eval->params().pos, pos);
    EXPECT_EQ(s.eval->params().kv_offset, offset);
  }
}

}  // namespace

namespace {

// A four-chunk prompt whose third chunk fails leaves the cache as it was: a new prompt, on an empty
// cache or after a turn, continues as if the failed one had never been given.
TEST_F(EvalTest, APromptFailingMidwayLeavesTheCacheAsItWas) {
  // One model with the overture and one without.
  const EvalModel m = apuevaltest::write_model("mid_fail", apuevaltest::small_config(2, 1), kOverture);
  const EvalModel bare = apuevaltest::write_model("mid_fail_bare", apuevaltest::small_config(2, 1));
  const int tp = 8;
  for (const EvalModel* model : {&bare, &m})
    for (int first_turn : {0, 5}) {
      SCOPED_TRACE(std::string(model == &m ? "overture" : "no overture") + ", first turn of " +
                   std::to_string(first_turn));
      npu_sim::reset();
      const npufixture::ApuReference ref(model->files, model->cfg);
      Session s(*model);
      // With no first turn, the sequence is just the overture and nothing is pending.
      std::vector<int> sequence = model->overture, pending;  // pending: sampled, not yet evaluated
      if (first_turn > 0) {
        // Prefill plus two decodes give three tokens. The third is sampled but not evaluated, so
        // it leaves `sequence` and becomes the pending token.
        const std::vector<int> answer = s.generate(apuevaltest::some_tokens(first_turn, 1), 2);
        sequence = concat(concat(sequence, apuevaltest::some_tokens(first_turn, 1)), answer);
        sequence.pop_back();
        pending = {answer.back()};
      }
      const int pos = s.eval->params().pos, offset = s.eval->params().kv_offset;
      // Arms the simulator to fail an execution during the next prompt.
      npu_sim::fail_next("exec", 1, 7, 2);
      // 31 new tokens, plus the pending one when there was a first turn, make four chunks of 8.
      std::vector<int> tokens = concat(pending, apuevaltest::some_tokens(4 * tp - 1, 9));
      ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 4);
      // The failure is reported with 4, and both counters keep their values from before the failed
      // prompt.
      EXPECT_EQ(s.eval->params().pos, pos);
      EXPECT_EQ(s.eval->params().kv_offset, offset);

      // The same pending token leads again, because the failed prompt left nothing of it in the
      // cache.
      const std::vector<int> prompt = concat(pending, apuevaltest::some_tokens(tp + 3, 4));
      sequence = concat(sequence, prompt);
      tokens = prompt;
      ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
      EXPECT_EQ(apuevaltest::logits_bits(*s.eval, model->cfg.V),
                apuevaltest::reference_logits(ref, model->cfg, sequence));
      std::vector<int> answer = tokens;
      for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
        answer.push_back(tokens.at(0));
      }
      EXPECT_EQ(answer, apuevaltest::reference_greedy(ref, model->cfg, sequence, 4));
      // Clears the injected fault so it is not left for the next iteration's reset to hide.
      npu_sim::clear_errors();  // the injected fault is the only expected one
    }
}

TEST_F(EvalTest, AdapterInputsFollowTheCaches) {
  // Three adapter inputs with a length table of two entries, which repeats.
  npufixture::ApuModelConfig cfg = apuevaltest::small_config(2, 1);
  // Three adapter inputs, the third the same length as the first.
  cfg.adapter_bytes = {128, 96, 128};
  const EvalModel m = apuevaltest::write_model("adapters", cfg);
  const npufixture::ApuReference ref(m.files, m.cfg);
  Session s(m);
  qel::apu_llm_context_3b& c = *s.ctx;
  c.lora_name = "style";
  c.lora_dims.lora_input_size = 3;
  // Only two lengths are given for three inputs; the third input is expected at 128 bytes, as the
  // check below shows.
  c.lora_buffer_sizes = {128, 96};
  // One list of adapter buffers, filled with each adapter file's bytes on the uncached heap.
  c.lora_buffers.emplace_back();
  for (int j = 0; j < 3; ++j) {
    const std::string bytes = npufixture::read_file(m.files.adapters[j]);
    auto buffer = std::make_unique<qel::DmaBuffer>();
    buffer->bind(c.allocator->handle());
    ASSERT_EQ(buffer->alloc(qel::kDmaHeapUncached, bytes.size()), 0);
    ASSERT_EQ(buffer->map(bytes.size()), 0);
    std::memcpy(buffer->data(), bytes.data(), bytes.size());
    c.lora_buffers[0].push_back(std::move(buffer));
  }
  const std::vector<int> prompt = apuevaltest::some_tokens(10, 4);
  EXPECT_EQ(s.generate(prompt, 4), apuevaltest::reference_greedy(ref, m.cfg, prompt, 5));
  const std::vector<int> sizes = npu_sim::last_input_sizes();
  // The last run has 3 + 4 + 3 + 1 = 11 inputs, and positions 7 to 9 carry the three adapter
  // buffers.
  ASSERT_EQ(sizes.size(), 3u + 4u + 3u + 1u);
  EXPECT_EQ(std::vector<int>(sizes.begin() + 7, sizes.end() - 1), (std::vector<int>{128, 96, 128}));
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  // The adapter buffers are freed here, before the session frees the context.
  qel::free_lora_buffers(c);
}

// Opens the rotary input to the test.
struct RopeProbe : qel::APUEval {
  using APUEval::prompt_io_;
  using APUEval::rope_table_;
};

TEST_F(EvalTest, PositionsPastTheRotaryTableGetZeroRows) {
  EvalModel m = apuevaltest::write_model("short_rope", apuevaltest::small_config(1, 1));
  // Only positions 0 to 9 have rotary rows.
  m.params.max_rope_len = 10;
  auto ctx = apuevaltest::new_context(m);
  auto probe = std::make_unique<RopeProbe>();
  RopeProbe& e = *probe;
  e.init(ctx.get(), &m.params);
  ASSERT_EQ(e.load_model("variant"), 0);
  const qel::llm_params_record params = apuevaltest::greedy_params();
  std::vector<int> tokens = apuevaltest::some_tokens(13, 1);
  // 13 tokens make two chunks, and the second covers positions 8 to 15.
  ASSERT_EQ(e.eval_model_prefill(tokens, &params), 0);
  // The second chunk covers positions 8 to 15: cos rows, then sin rows, of hd elements each.
  const int hd = m.cfg.hd, tp = m.cfg.prompt_rows;
  const auto* rope = static_cast<const uint16_t*>(e.prompt_io_.rope->data());
  for (int block = 0; block < 2; ++block)
    for (int r = 0; r < tp; ++r) {
      const int position = 8 + r;
      for (int i = 0; i < hd; ++i) {
        // The table keeps 2*hd values per position, cos then sin, so position 9's sin row starts
        // at 9*16+8. Positions 10 to 15 must read as zero.
        const uint16_t want = position < 10 ? e.rope_table_[position * 2 * hd + block * hd + i] : 0;
        // The input buffer is laid out block by block: all tp cos rows, then all tp sin rows.
        EXPECT_EQ(rope[(block * tp + r) * hd + i], want) << "block " << block << " row " << r;
      }
    }
  probe.reset();
  apuevaltest::free_context(&ctx);
}

// Before loading, both prefill and decode return 1, and each logs the same message once.
TEST_F(EvalTest, EvaluationBeforeLoadingFails) {
  const EvalModel m = apuevaltest::write_model("not_loaded", apuevaltest::small_config(2, 1));
  auto ctx = apuevaltest::new_context(m);
  auto eval = apuevaltest::new_eval(ctx.get(), m);
  const qel::llm_params_record params = apuevaltest::greedy_params();
  nolktest::LogCapture log;
  std::vector<int> tokens = {1, 2};
  EXPECT_EQ(eval->eval_model_prefill(tokens, &params), 1);
  tokens = {1};
  EXPECT_EQ(eval->eval_model_decode(tokens, &params), 1);
  EXPECT_EQ(log.count("evaluation before the model is loaded"), 2);
  eval.reset();
  apuevaltest::free_context(&ctx);
}

}  // namespace
