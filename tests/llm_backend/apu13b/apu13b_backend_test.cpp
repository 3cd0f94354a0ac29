// The 13B backend created through the host under id 3, on a small simulator pair: target sampling and
// the draft in lockstep against the references, the prompt ids and limit, the window shift, streaming,
// interrupts, resets and the greedy draft-and-verify step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "llm_backend/apu/apu_13b_backend.h"
#include "llm_backend/common/logits_helpers.h"
#include "llm_backend/common/sampler.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu13b/apu13b_fixture.h"
#include "tests/llm_backend/apu13b/apu13b_pair.h"
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"
#include "zelk_tokenizer.h"

namespace {

using apu13btest::SpecModel;

using apu13btest::kBytes;
using apu13btest::kDraftScale;
using apu13btest::kLongId;
using apu13btest::kTargetScale;
using apu13btest::Pair;
using apu13btest::write_pair;

const int kVocabSize = static_cast<int>(apu13btest::pair_vocab().size());

// The decoder-mode pair most tests share (written once per test process).
const Pair& decoder_pair() {
  static const Pair p = write_pair("decoder");
  return p;
}

qel::llm_params params_for(const Pair& p, int n_ctx, int max_out) {
  return apubackendtest::greedy_params(p.dir, n_ctx, max_out);
}

std::unique_ptr<qel::APUBackend13B> start(const Pair& p, const qel::llm_params& q) {
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_APU_13B));
  auto* b13 = dynamic_cast<qel::APUBackend13B*>(b.get());
  if (b13 == nullptr) return nullptr;
  b13->use_model_constants(p.target.constants, p.draft.constants);
  if (b->init_base(q) != 0) return nullptr;
  b.release();
  return std::unique_ptr<qel::APUBackend13B>(b13);
}

std::unique_ptr<qel::APUBackend13B> start(const Pair& p, int n_ctx = 512, int max_out = 16) {
  return start(p, params_for(p, n_ctx, max_out));
}

std::vector<int> tokenize_like_backend(const Pair& p, const std::string& text, bool add_bos) {
  return apubackendtest::tokenize_like_backend(p.dir + "/llama13b_5w_vocab.bin", {}, text, add_bos);
}

// The prompt as the models see it: 50000 after its first token, 50001 at its end.
std::vector<int> wrapped(const Pair& p, const std::string& text, bool add_bos) {
  std::vector<int> ids = tokenize_like_backend(p, text, add_bos);
  ids.insert(ids.begin() + 1, 50000);
  ids.push_back(50001);
  return ids;
}

std::vector<std::string> run(qel::APUBackend13B* b, const std::string& prompt, int expect = 0) {
  std::vector<std::string> pieces;
  EXPECT_EQ(b->forward(prompt, false, [&](const std::string& s, void*) { pieces.push_back(s); }, nullptr), expect);
  return pieces;
}

std::vector<qel::half> halves(const std::vector<uint16_t>& bits) {
  std::vector<qel::half> row(bits.size());
  std::memcpy(row.data(), bits.data(), 2 * bits.size());
  return row;
}

class Backend13bTest : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim::reset(); }
};

TEST_F(Backend13bTest, TargetSamplingAndTheDraftFollowTheReferences) {
  const Pair& p = decoder_pair();
  const npufixture::ApuReference target(p.target.files, p.target.cfg), draft(p.draft.files, p.draft.cfg);
  qel::llm_params q = params_for(p, 40, 16);
  q.temperature = 0.8f;
  q.repeat_penalty = 1.1f;
  auto b = start(p, q);
  ASSERT_TRUE(b);
  const std::string prompt = "hello model";
  std::vector<int> seq = wrapped(p, prompt, true);
  // The sampler sees a window of n_ctx entries (zeros first) and a repeat window of the tokens so far.
  std::vector<int> window(40, 0);
  window.insert(window.end(), seq.begin(), seq.end());
  window.erase(window.begin(), window.end() - 40);
  std::mt19937 rng(5);
  std::string out;
  // Rows as the backend held them after each step, checked against the references at the end (a row
  // depends only on the tokens up to its position).
  std::vector<std::vector<uint16_t>> target_rows, draft_rows;
  for (int step = 0; step < 5; ++step) {
    ASSERT_EQ(b->eval(prompt, out, step == 0, step == 0), 0);
    target_rows.push_back(apu13btest::bits_of(b->context()->target_logits.data(), 50004));
    draft_rows.push_back(apu13btest::bits_of(b->context()->draft_logits.data(), 50048));
    std::vector<qel::half> row = halves(target_rows.back());
    const int id = qel::llm_sample_top_k_top_p_internal_v2<qel::half>(
        kVocabSize, row.data(), window, static_cast<int>(seq.size()), 40, 0.95f, 0.8f, 1.1f, rng);
    window.erase(window.begin());
    window.push_back(id);
    seq.push_back(id);
    ASSERT_EQ(b->pending_tokens(), std::vector<int>{id});
    EXPECT_EQ(b->token_window(), window);
  }
  const auto want_target = target.logits(seq), want_draft = draft.logits(seq);
  const size_t first = seq.size() - 6;  // position of the prompt's last token
  for (size_t step = 0; step < 5; ++step) {
    EXPECT_EQ(target_rows[step], apu13btest::expected_logits(want_target[first + step], kTargetScale)) << step;
    EXPECT_EQ(draft_rows[step], apu13btest::expected_logits(want_draft[first + step], kDraftScale)) << step;
  }
  EXPECT_EQ(b->n_past(), static_cast<int>(seq.size()) - 1);
  // Lockstep: one prefill pass and then one decode run per step on both models.
  EXPECT_EQ(npu_sim::counters(p.draft.files.prompt_graphs[0]).executions, 1);
  EXPECT_EQ(npu_sim::counters(p.draft.files.decode_graphs[0]).executions, 4);
  EXPECT_EQ(npu_sim::counters(p.target.files.decode_graphs[1]).executions, 4);

  // A second prompt without a reset follows the last picked token and is evaluated whole.
  const std::string again = "and again";
  if (seq.back() == 2) seq.back() = tokenize_like_backend(p, "\n", false).at(0);
  for (int id : wrapped(p, again, false)) seq.push_back(id);
  ASSERT_EQ(b->eval(again, out, true, false), 0);
  EXPECT_EQ(apu13btest::bits_of(b->context()->target_logits.data(), 50004),
            apu13btest::expected_logits(target.last_logits(seq), kTargetScale));
  EXPECT_EQ(apu13btest::bits_of(b->context()->draft_logits.data(), 50048),
            apu13btest::expected_logits(draft.last_logits(seq), kDraftScale));
  EXPECT_EQ(b->n_past(), static_cast<int>(seq.size()));
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
}

TEST_F(Backend13bTest, PromptLimitIsFourBelowTheContext) {
  const Pair& p = decoder_pair();
  const int extra = static_cast<int>(tokenize_like_backend(p, "a", false).size()) - 1;
  for (int len : {36, 37}) {
    SCOPED_TRACE(len);
    auto b = start(p, 40, 0);
    ASSERT_TRUE(b);
    const std::string prompt(static_cast<size_t>(len - extra), 'a');
    ASSERT_EQ(static_cast<int>(tokenize_like_backend(p, prompt, false).size()), len);
    nolktest::LogCapture logs;
    std::string out;
    EXPECT_EQ(b->eval(prompt, out, true, false), len == 37 ? 3 : 0);
    EXPECT_EQ(logs.contains("input prompt length(37) exceeds ctx length(40)"), len == 37) << logs.dump();
    // The prompt and its two ids were evaluated.
    EXPECT_EQ(b->n_past(), len == 37 ? 0 : len + 2);
  }
  // A prompt that tokenizes to nothing gets no ids and leaves the window as it was.
  auto b = start(p, 40, 0);
  ASSERT_TRUE(b);
  std::string out;
  EXPECT_EQ(b->eval("", out, true, false), 4);
  EXPECT_EQ(b->token_window(), std::vector<int>(40, 0));
  EXPECT_TRUE(b->pending_tokens().empty());
}

TEST_F(Backend13bTest, ContextShiftPrefillsTheKeptHalfOnBothModels) {
  const Pair& p = decoder_pair();
  const npufixture::ApuReference target(p.target.files, p.target.cfg), draft(p.draft.files, p.draft.cfg);
  const int n_ctx = 24;
  auto b = start(p, n_ctx, 0);
  ASSERT_TRUE(b);
  const std::string prompt = "shift";
  std::vector<int> seq = wrapped(p, prompt, false);  // what the models hold
  int n_past = 0, shifts = 0;
  std::string out;
  for (int step = 0; step < 22 && shifts < 1; ++step) {
    bool shifted = false;
    if (step > 0) {
      const int id = b->pending_tokens().at(0);
      if (n_past + 1 > n_ctx) {
        // The newest half of what was evaluated, then the pending token.
        std::vector<int> kept(seq.end() - n_past / 2, seq.end());
        kept.push_back(id);
        seq = kept;
        n_past = 0;
        shifted = true;
        ++shifts;
      } else {
        seq.push_back(id);
      }
    }
    ASSERT_EQ(b->eval(prompt, out, step == 0, false), 0) << "step " << step;
    n_past += shifted ? static_cast<int>(seq.size()) : (step == 0 ? static_cast<int>(seq.size()) : 1);
    ASSERT_EQ(b->n_past(), n_past);
    if (step == 0 || shifted) {
      const std::vector<uint16_t> want = apu13btest::expected_logits(target.last_logits(seq), kTargetScale);
      EXPECT_EQ(apu13btest::bits_of(b->context()->target_logits.data(), 50004), want) << "step " << step;
      // Temperature 0 picks the first largest of the vocabulary's logits.
      EXPECT_EQ(b->pending_tokens().at(0), qel::argmaxFrom16bitLogits(halves(want).data(), kVocabSize));
      EXPECT_EQ(apu13btest::bits_of(b->context()->draft_logits.data(), 50048),
                apu13btest::expected_logits(draft.last_logits(seq), kDraftScale))
          << "step " << step;
    }
  }
  ASSERT_EQ(shifts, 1);
  EXPECT_EQ(b->context()->target.cached, static_cast<int>(seq.size()));
  EXPECT_EQ(b->context()->draft.cached, static_cast<int>(seq.size()));
  EXPECT_EQ(npu_sim::counters(p.draft.files.prompt_graphs[0]).loads, 2);  // loaded again for the shift
}

TEST_F(Backend13bTest, ReleasesTextOnlyOnCompleteCharactersOrTheEnd) {
  // No byte limit: 21 held bytes stay held until their character completes.
  const std::vector<int> script = {kBytes + 'h', kBytes + 0xC3, kBytes + 0xA9, kLongId, kBytes + 0x80,
                                   kBytes + 0x81, 2};
  const int n = static_cast<int>(wrapped(decoder_pair(), "ab", false).size());
  const Pair p = write_pair("stream", script, n);
  auto b = start(p);
  ASSERT_TRUE(b);
  const std::vector<std::string> want = {"h", "", "\xC3\xA9", "", "", "abcdefghijklmnopqrs\xE3\x80\x81",
                                         "[end of text]"};
  EXPECT_EQ(run(b.get(), "ab"), want);
  EXPECT_EQ(b->llm_inquery(), 0);
  // With an output limit of 2 the generation takes its prompt's step and two more.
  b = start(p, 512, 2);
  ASSERT_TRUE(b);
  EXPECT_EQ(run(b.get(), "ab"), (std::vector<std::string>{"h", "", "\xC3\xA9"}));
  EXPECT_EQ(b->llm_inquery(), 0);
}

TEST_F(Backend13bTest, InterruptFromAnotherThreadThenContinue) {
  const std::vector<int> script = {kBytes + 'a', kBytes + 'b', kBytes + 'c', kBytes + 'd', 2};
  const int n = static_cast<int>(wrapped(decoder_pair(), "xy", false).size());
  const Pair p = write_pair("interrupt", script, n);
  auto b = start(p);
  ASSERT_TRUE(b);
  std::vector<std::string> pieces;
  auto cb = [&](const std::string& s, void*) {
    pieces.push_back(s);
    if (pieces.size() == 2) std::thread([&] { b->llm_interrupt(); }).join();
  };
  EXPECT_EQ(b->forward("xy", false, cb, nullptr), 8);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b->forward("zz", false, cb, nullptr), 8);  // still interrupted, and no step runs
  EXPECT_EQ(pieces.size(), 2u);
  b->llm_continue();
  pieces.clear();
  // The generation goes on without reading the new prompt (its tokens would shift the script).
  EXPECT_EQ(run(b.get(), "a different prompt"), (std::vector<std::string>{"c", "d", "[end of text]"}));
}

TEST_F(Backend13bTest, ResetsRewindBothModelsSoGenerationOutlastsTheCache) {
  const Pair p = write_pair("reset", {}, 0, 32);
  auto b = start(p, 32, 8);
  ASSERT_TRUE(b);
  int fed = 0;
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    EXPECT_EQ(b->llm_reset(), 0);
    EXPECT_EQ(b->context()->draft.cached, 0);
    run(b.get(), "again and again");
    fed += b->context()->draft.cached;
  }
  EXPECT_GT(fed, 32);  // more than either cache holds, over the requests
  EXPECT_EQ(npu_sim::counters(p.draft.files.decode_graphs[0]).deinits, 2);
  EXPECT_EQ(npu_sim::counters(p.target.files.decode_graphs[1]).deinits, 2);
  // The parameter reset changes nothing; nor do the adapter and timing operations.
  const int32_t top_k = b->record()->top_k;
  qel::llm_params other = params_for(p, 8, 1);
  other.top_k = 3;
  EXPECT_EQ(b->llm_reset(other), 0);
  EXPECT_EQ(b->record()->top_k, top_k);
  qel::LoRA_config lora;
  EXPECT_EQ(b->start_lora(lora), 0);
  EXPECT_EQ(b->release_lora(lora), 0);
  EXPECT_EQ(b->config_default("/any"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(b->print_timing(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(b->input_tokens_per_second(), 0.0);
  EXPECT_EQ(b->output_tokens_per_second(), 0.0);
  EXPECT_EQ(b->first_token_cost_time(), 0.0);
  EXPECT_EQ(b->is_llm_env_meet(), 0);
  EXPECT_EQ(b->release(), 0);
  EXPECT_EQ(npu_sim::live_handles(), 0);
  EXPECT_EQ(b->init(), 1);  // release dropped the parameters record
}

// The greedy draft-and-verify step as the references give it: seven draft picks, the target's rows
// over the eight tokens, then the accepted tokens and a correction or bonus token.
std::vector<int> reference_speculation(const npufixture::ApuReference& target, const npufixture::ApuReference& draft,
                                       std::vector<int> seq) {
  std::vector<int> drafted;
  std::vector<std::vector<qel::half>> draft_rows;
  for (int k = 0; k < 7; ++k) {
    draft_rows.push_back(halves(apu13btest::expected_logits(draft.last_logits(seq), kDraftScale)));
    drafted.push_back(qel::argmaxProbFrom16bitLogits(draft_rows.back().data(), 50048).index);
    seq.push_back(drafted.back());
  }
  const auto rows = target.logits(seq);
  auto target_row = [&](int i) { return halves(apu13btest::expected_logits(rows[seq.size() - 8 + i], kTargetScale)); };
  std::vector<int> out;
  for (int i = 0; i < 7; ++i) {
    std::vector<qel::half> row = target_row(i);
    if (drafted[i] != qel::argmaxProbFrom16bitLogits(row.data(), 50004).index) {
      out.push_back(qel::argmaxFromAdjustDistSpecDec(row.data(), draft_rows[i].data(), 50048, 50004));
      return out;
    }
    out.push_back(drafted[i]);
    if (drafted[i] == 2) return out;
  }
  out.push_back(qel::argmaxFrom16bitLogits(target_row(7).data(), 50004));
  return out;
}

TEST_F(Backend13bTest, DraftAndVerifyLeavesBothModelsWhereTheyWere) {
  const Pair& p = decoder_pair();
  const npufixture::ApuReference target(p.target.files, p.target.cfg), draft(p.draft.files, p.draft.cfg);
  auto b = start(p);
  ASSERT_TRUE(b);
  const std::string prompt = "guess";
  std::vector<int> seq = wrapped(p, prompt, false);
  std::string out;
  ASSERT_EQ(b->eval(prompt, out, true, false), 0);
  const int id = b->pending_tokens().at(0);
  std::vector<int> shape = {1, 1};
  ASSERT_EQ(b->speculative_decoding_inference(id, shape, 0), 0);
  std::vector<int> from = seq;
  from.push_back(id);
  EXPECT_EQ(b->speculative_tokens(), reference_speculation(target, draft, from));
  EXPECT_EQ(npu_sim::counters(p.draft.files.decode_graphs[0]).executions, 7);
  EXPECT_EQ(npu_sim::counters(p.target.files.decode_graphs[0]).executions, 8);
  EXPECT_EQ(b->context()->target.cached, static_cast<int>(seq.size()));
  EXPECT_EQ(b->context()->draft.cached, static_cast<int>(seq.size()));
  // The conversation goes on as if the step had not run.
  seq.push_back(id);
  ASSERT_EQ(b->eval(prompt, out, false, false), 0);
  EXPECT_EQ(apu13btest::bits_of(b->context()->target_logits.data(), 50004),
            apu13btest::expected_logits(target.last_logits(seq), kTargetScale));
  npu_sim::fail_next("exec", 1, 3);
  EXPECT_EQ(b->speculative_decoding_inference(id, shape, 0), 4);
  EXPECT_TRUE(b->speculative_tokens().empty());
}

TEST_F(Backend13bTest, AFailedDraftStepIsRepeatedOnBothModels) {
  const Pair p = write_pair("draft_failure");
  const npufixture::ApuReference target(p.target.files, p.target.cfg), draft(p.draft.files, p.draft.cfg);
  auto b = start(p);
  ASSERT_TRUE(b);
  std::vector<int> seq = wrapped(p, "retry", false);
  std::string out;
  ASSERT_EQ(b->eval("retry", out, true, false), 0);
  seq.push_back(b->pending_tokens().at(0));
  // The draft's decode graph cannot be loaded: the target has run the step, the draft has not.
  const std::string graph = p.draft.files.decode_graphs[0];
  const std::string bytes = npufixture::read_file(graph);
  std::remove(graph.c_str());
  EXPECT_EQ(b->eval("", out, false, false), 4);
  EXPECT_EQ(b->context()->target.cached, static_cast<int>(seq.size()) - 1);
  EXPECT_EQ(b->pending_tokens(), std::vector<int>{seq.back()});
  npufixture::write_file(graph, bytes);
  ASSERT_EQ(b->eval("", out, false, false), 0);
  EXPECT_EQ(apu13btest::bits_of(b->context()->target_logits.data(), 50004),
            apu13btest::expected_logits(target.last_logits(seq), kTargetScale));
  EXPECT_EQ(apu13btest::bits_of(b->context()->draft_logits.data(), 50048),
            apu13btest::expected_logits(draft.last_logits(seq), kDraftScale));
  npu_sim::clear_errors();  // the simulator records the missing graph file
}

TEST_F(Backend13bTest, FailuresReportTheirCodes) {
  const Pair& p = decoder_pair();
  {
    qel::APUBackend13B b;
    nolktest::LogCapture logs;
    EXPECT_EQ(b.init(), 1);
    EXPECT_TRUE(logs.contains("params ptr is null, please set config first."));
    std::string out;
    EXPECT_EQ(b.eval("x", out, true, false), 2);
    EXPECT_EQ(b.forward("x", false, nullptr, nullptr), 2);
  }
  const std::string no_draft = npufixture::fixture_dir("no_draft");
  for (const char* name : {"/7b_embedding.bin", "/llama_7b_decoder_32t_dma_small_0.dla",
                           "/llama_7b_decoder_32t_dma_small_1.dla", "/shared_weights_7b_0.bin",
                           "/shared_weights_7b_1.bin"})
    npufixture::write_file(no_draft + name, npufixture::read_file(p.dir + name));
  const std::string no_vocab = npufixture::fixture_dir("no_vocab");
  for (const std::string& f : {std::string("/7b_embedding.bin"), std::string("/1b_embedding.bin")})
    npufixture::write_file(no_vocab + f, npufixture::read_file(p.dir + f));
  for (const SpecModel* m : {&p.target, &p.draft})
    for (const auto* list : {&m->files.weights, &m->files.prompt_graphs})
      for (const std::string& f : *list)
        npufixture::write_file(no_vocab + f.substr(f.rfind('/')), npufixture::read_file(f));
  struct Case {
    const char* what;
    std::string dir;
    const char* message;
  };
  const Case cases[] = {
      {"no target", p.dir + "/none", "failed to load target model"},
      {"no draft", no_draft, "failed to load draft model"},
      {"no vocabulary", no_vocab, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::llm_params q = params_for(p, 512, 4);
    q.model_dir = c.dir.c_str();
    qel::APUBackend13B b;
    b.use_model_constants(p.target.constants, p.draft.constants);
    nolktest::LogCapture logs;
    EXPECT_EQ(b.init_base(q), 1);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    EXPECT_EQ(b.context(), nullptr);
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
  npu_sim::clear_errors();  // the simulator records the missing graph files
  auto b = start(p, 512, 4);
  ASSERT_TRUE(b);
  nolktest::LogCapture logs;
  npu_sim::fail_next("exec", 1, 3);
  EXPECT_EQ(b->forward("q", false, nullptr, nullptr), 4);
  EXPECT_TRUE(logs.contains("LLM eval failed 4\n"));
  EXPECT_TRUE(logs.contains("LLM_eval_internal failed"));
  EXPECT_EQ(b->forward("q", false, nullptr, nullptr), 0);  // the next request starts afresh
}

// A second init replaces the running context: its tokenizer and both models' graphs go with it.
TEST_F(Backend13bTest, ASecondInitReplacesTheContext) {
  const Pair& p = decoder_pair();
  auto b = start(p);
  ASSERT_TRUE(b);
  apubackendtest::expect_reinit_replaces_the_context(*b, p.dir + "/llama13b_5w_vocab.bin");
  EXPECT_FALSE(run(b.get(), "hi").empty());
}

}  // namespace
