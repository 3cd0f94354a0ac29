// The HTP 3B backend created through the host under id 12 on the NPU simulator, with its built-in
// configuration: records mode against the reference (whatever thread count the host passes), scripted
// mode for the streamed text, and a refused thread failing the init.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"
#include "llm_backend/htp/htp_3b_backend.h"
#include "llm_backend/htp/htp_7b_backend.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_census.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using htptest::kBytes;
using htptest::ModelDir;

// The vocabulary file name the built-in configuration needs. InitFailuresLeaveNoContext writes
// another name, and init then fails.
constexpr char kVocab3b[] = "llama-vocab-10w.bin";

// This returns null if the factory gives nothing or init_base fails. The downcast relies on id
// LLM_BACKEND_HTP_3B yielding an HTP3BBackend, which HostCreatesTheThreeAndSevenBBackends checks.
std::unique_ptr<qel::HTP3BBackend> start(const qel::llm_params& p) {
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_HTP_3B));
  if (!b || b->init_base(p) != 0) return nullptr;
  return std::unique_ptr<qel::HTP3BBackend>(static_cast<qel::HTP3BBackend*>(b.release()));
}

// A scripted model whose first generated token is script[0] after a prompt of `prompt_tokens` tokens.
ModelDir scripted(const std::string& name, std::vector<int> script, int prompt_tokens) {
  npufixture::HtpModelConfig cfg = htptest::model_3b();
  cfg.script = std::move(script);
  // The script is positioned from the last prompt token, for example 1 for a two-token prompt.
  cfg.script_base = prompt_tokens - 1;
  return htptest::write_builtin_model(name, cfg, kVocab3b);
}

// The return code of forward must equal expected. That is 0 for a normal answer; tests pass 4 for
// a step failing in decode status, and an interrupted forward returns 8.
std::vector<std::string> run(qel::LLMBackend* b, const std::string& prompt, int expected = 0, bool add_bos = false) {
  std::vector<std::string> pieces;
  EXPECT_EQ(b->forward(prompt, add_bos, [&](const std::string& s, void*) { pieces.push_back(s); }, nullptr), expected);
  return pieces;
}

// htp_3b_max_output_len is process-wide and the clipping test lowers it, so each test sets it back
// to 300 along with a fresh simulator.
class Htp3bTest : public ::testing::Test {
 protected:
  void SetUp() override {
    npu_sim::reset();
    qel::htp_3b_max_output_len = 300;
  }
};

TEST(HtpBackendIds, HostCreatesTheThreeAndSevenBBackends) {
  nolktest::LogCapture log;
  std::unique_ptr<qel::LLMBackend> b3(qel::createLLMBackend(qel::LLM_BACKEND_HTP_3B));
  std::unique_ptr<qel::LLMBackend> b7(qel::createLLMBackend(qel::LLM_BACKEND_HTP_7B));
  EXPECT_EQ(log.count("llm qcom htp sdk version_1.0.0.0"), 1) << log.dump();  // the 3B one only
  // The 7B id yields an HTPBackend, not the 3B class.
  EXPECT_NE(dynamic_cast<qel::HTP3BBackend*>(b3.get()), nullptr);
  EXPECT_NE(dynamic_cast<qel::HTPBackend*>(b7.get()), nullptr);
}

// Eight greedy evals must sample the reference's eight tokens. A forward without a reset fails,
// and after a reset a second prompt again follows the reference.
TEST_F(Htp3bTest, GreedyStepsFollowTheReferenceAndAResetStartsAgain) {
  // Cache tensors per layer (the update jobs move whole zero-copy windows, which a reset awaits) and
  // per head (a reset drops the queued jobs and opens every gate).
  for (bool per_head : {false, true}) {
    SCOPED_TRACE(per_head);
    npu_sim::reset();
    npufixture::HtpModelConfig cfg = htptest::model_3b();
    cfg.per_head = per_head;
    if (per_head) cfg.layers = 8;  // per-head tensors of one layer would read as one bundle
    const ModelDir m = htptest::write_builtin_model(per_head ? "greedy_heads" : "greedy", cfg, kVocab3b);
    auto b = start(htptest::greedy_params(m.dir, 1024, 300));
    ASSERT_TRUE(b) << testing::PrintToString(npu_sim::errors());
    // Per-layer cache tensors select bundle mode 1, per-head tensors mode 0.
    EXPECT_EQ(b->context()->model->cfg.bundle_mode, per_head ? 0 : 1);
    const std::vector<int> prompt = htptest::tokens_of("hello [|AI|]:", true);
    const std::vector<int> want = htptest::reference(m.cfg, prompt, 8);
    std::string out;
    for (int step = 0; step < 8; ++step) {
      // The two flags are set on step 0 only, so the prompt is fed once and later steps feed the
      // one pending token. The reference prompt is tokenized with bos to match.
      ASSERT_EQ(b->eval("hello [|AI|]:", out, step == 0, step == 0), 0) << testing::PrintToString(npu_sim::errors());
      EXPECT_EQ(b->pending_tokens(), std::vector<int>{want[step]}) << "step " << step;
    }
    // The prompt pass fed the whole prompt and steps 1..7 fed one token each, while the eighth
    // sampled token is still pending: prompt size + 7.
    EXPECT_EQ(b->n_past(), static_cast<int>(prompt.size()) + 7);
    // The repeat-penalty window holds the prompt and the sampled tokens at its end, zeros before.
    std::vector<int> window(1024 - prompt.size() - want.size(), 0);
    window.insert(window.end(), prompt.begin(), prompt.end());
    window.insert(window.end(), want.begin(), want.end());
    EXPECT_EQ(b->last_tokens(), window);

    // Without a reset the model stays in decode status, which takes one token per step.
    nolktest::LogCapture log;
    EXPECT_EQ(run(b.get(), "next one", 4).size(), 0u);
    // The 4 that forward returned is the code this log line reports.
    EXPECT_TRUE(log.contains("LLM eval failed 4\n")) << log.dump();

    // A reset empties n_past, the pending tokens and the repeat-penalty window, so the next prompt
    // starts a prompt pass.
    EXPECT_EQ(b->llm_reset(), 0);
    EXPECT_EQ(b->n_past(), 0);
    EXPECT_EQ(b->pending_tokens(), std::vector<int>{});
    EXPECT_EQ(b->last_tokens(), std::vector<int>(1024, 0));
    const std::vector<int> second = htptest::tokens_of("next one", false);
    const std::vector<int> again = htptest::reference(m.cfg, second, 4);
    for (int step = 0; step < 4; ++step) {
      // The fourth flag is false here, matching tokens_of(..., false) used for the reference.
      ASSERT_EQ(b->eval("next one", out, step == 0, false), 0) << testing::PrintToString(npu_sim::errors());
      EXPECT_EQ(b->pending_tokens(), std::vector<int>{again[step]}) << "step " << step;
    }
  }
}

// A graph description cut short (here before its last tensor) fails the set-up, rather than a model
// that loads and then cannot run.
TEST_F(Htp3bTest, ATruncatedGraphDescriptionFailsTheSetUp) {
  const ModelDir m = htptest::write_builtin_model("truncated_param", htptest::model_3b(), kVocab3b);
  const std::string path = m.dir + "/libqc-hf-llama-7b-kv_5_of_5_shared.param";
  const std::string whole = npufixture::read_file(path);
  // Everything from the last "***" marker of the part-5 description onward is dropped.
  npufixture::write_file(path, whole.substr(0, whole.rfind("***")));
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_HTP_3B));
  EXPECT_EQ(b->init_base(htptest::greedy_params(m.dir, 1024, 300)), 1);
  // After a failed init, forward reports LLM_NOT_INITIALISED rather than running.
  EXPECT_EQ(b->forward("hello", true, nullptr, nullptr), qel::LLM_NOT_INITIALISED);
}

TEST_F(Htp3bTest, OutOfRangeThreadCountsAreClampedWithAWarning) {
  const ModelDir m = htptest::write_builtin_model("threads", htptest::model_3b(), kVocab3b);
  const std::vector<int> want = htptest::reference(m.cfg, htptest::tokens_of("hello [|AI|]:", true), 4);
  // hardware_concurrency may return 0, hence the floor of 1.
  const int online = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
  const struct {
    int requested, workers;
  } cases[] = {{0, qel::default_thread_count()}, {-1, qel::default_thread_count()}, {1 << 30, online}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    npu_sim::reset();
    qel::llm_params p = htptest::greedy_params(m.dir, 1024, 300);
    p.thread_count = c.requested;
    nolktest::LogCapture log;
    auto b = start(p);
    ASSERT_TRUE(b) << log.dump();
    EXPECT_EQ(log.count("init: thread count " + std::to_string(c.requested) + " out of range, using " +
                        std::to_string(c.workers)),
              1)
        << log.dump();
    // The pool holds exactly the count the warning names, and generation still follows the
    // reference.
    EXPECT_EQ(b->context()->model->pool->size(), static_cast<size_t>(c.workers));
    std::string out;
    for (int step = 0; step < 4; ++step) {
      ASSERT_EQ(b->eval("hello [|AI|]:", out, step == 0, step == 0), 0) << testing::PrintToString(npu_sim::errors());
      EXPECT_EQ(b->pending_tokens(), std::vector<int>{want[step]}) << "step " << step;
    }
  }
}

TEST_F(Htp3bTest, ARefusedThreadFailsTheInitAndLeavesNothingBehind) {
  const ModelDir m = htptest::write_builtin_model("refused", htptest::model_3b(), kVocab3b);
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_HTP_3B));
  // The host's two threads are the pool's workers: the first or the second is refused.
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    // The thread and descriptor counts taken before each attempt are what the release must return
    // to.
    const int threads = nolktest::baseline_thread_count();
    const int files = nolktest::open_fd_count();
    nolktest::LogCapture log;
    // With 0 the pool's first worker is refused, with 1 the second. -1 lifts the limit again
    // before anything else starts threads.
    qel::limit_thread_starts(allowed);
    EXPECT_EQ(b->init_base(htptest::greedy_params(m.dir, 1024, 300)), qel::LLM_FAILURE);
    qel::limit_thread_starts(-1);
    EXPECT_TRUE(log.contains("Start: failed to start a thread: thread start refused")) << log.dump();
    EXPECT_TRUE(log.contains("init_context: failed to start the thread pool"));
    // Release after the failed init still succeeds and leaves no simulator handle, open descriptor
    // or extra thread.
    EXPECT_EQ(b->release(), qel::LLM_SUCCESS);
    EXPECT_EQ(npu_sim::live_handles(), 0);
    EXPECT_EQ(nolktest::open_fd_count(), files);
    EXPECT_EQ(nolktest::thread_count_settled(threads), threads);
  }
  // The same backend starts normally afterwards.
  ASSERT_EQ(b->init_base(htptest::greedy_params(m.dir, 1024, 300)), qel::LLM_SUCCESS);
  std::string out;
  EXPECT_EQ(b->eval("hello [|AI|]:", out, true, true), 0) << testing::PrintToString(npu_sim::errors());
  EXPECT_EQ(b->release(), qel::LLM_SUCCESS);
}

// Streamed pieces follow the script token by token. The leading space gives an empty piece, the
// first byte of a two-byte character is held (empty piece) until the second completes it, and the
// long token's bytes are held until the next byte. Token 2 ends the stream with "[end of text]".
TEST_F(Htp3bTest, StreamsHeldBackCharactersAndEndsWithEndOfText) {
  // A leading space, a split two-byte character, then 20 held bytes that one more byte releases.
  const std::vector<int> script = {kBytes + ' ', kBytes + 'h', kBytes + ' ', kBytes + 0xC3, kBytes + 0xA9,
                                   htptest::kLongId, kBytes + 0x80, 2};
  const ModelDir m = scripted("stream", script, static_cast<int>(htptest::tokens_of("ab", false).size()));
  auto b = start(htptest::greedy_params(m.dir, 1024, 300));
  ASSERT_TRUE(b);
  const std::vector<std::string> want = {"", "h", " ", "", "\xC3\xA9", "", "abcdefghijklmnopqrs", "[end of text]"};
  EXPECT_EQ(run(b.get(), "ab"), want) << testing::PrintToString(npu_sim::errors());
  // After the end of text the backend reports 0 from llm_inquery and -1 from counter.
  EXPECT_EQ(b->llm_inquery(), 0);
  EXPECT_EQ(b->counter(), -1);
  // After a reset the next request runs from an empty history, so the script plays again.
  b->llm_reset();
  // The scripted positions restart because the reset empties the history.
  EXPECT_EQ(run(b.get(), "ab"), want);
}

TEST_F(Htp3bTest, ANewRequestFeedsTheEndOfSequenceAsNewlineOrDropsIt) {
  const int n = static_cast<int>(htptest::tokens_of("ab", false).size());
  const ModelDir m = scripted("eos_newline", {kBytes + 'k', 2}, n);
  for (bool add_bos : {false, true}) {
    SCOPED_TRACE(add_bos);
    npu_sim::reset();
    auto b = start(htptest::greedy_params(m.dir, 1024, 300));
    ASSERT_TRUE(b);
    // The end token 2 stays pending after the answer, so the next request has to deal with it.
    EXPECT_EQ(run(b.get(), "ab"), (std::vector<std::string>{"k", "[end of text]"}));
    ASSERT_EQ(b->pending_tokens(), std::vector<int>{2});
    // The step fails in decode status (several tokens), which leaves what it was fed in view.
    std::vector<int> want;
    // "\n" is trimmed away: alone it tokenizes to nothing (the token is dropped), with bos to [bos].
    const std::vector<int> newline = htptest::tokens_of("\n", add_bos);
    // Without bos, "\n" tokenizes to nothing; with bos, its first token is the bos.
    ASSERT_EQ(newline.empty(), !add_bos);
    if (!newline.empty()) want.push_back(newline.front());
    for (int id : htptest::tokens_of("cd", add_bos)) want.push_back(id);
    // The step fails with 4 because decode status takes one token, which leaves exactly what was
    // fed in pending_tokens for the check.
    run(b.get(), "cd", 4, add_bos);
    EXPECT_EQ(b->pending_tokens(), want);
  }
}

TEST_F(Htp3bTest, InterruptFromAnotherThreadThenContinue) {
  const std::vector<int> script = {kBytes + 'a', kBytes + 'b', kBytes + 'c', kBytes + 'd', 2};
  const ModelDir m = scripted("interrupt", script, static_cast<int>(htptest::tokens_of("xy", false).size()));
  auto b = start(htptest::greedy_params(m.dir, 1024, 300));
  ASSERT_TRUE(b);
  std::vector<std::string> pieces;
  auto cb = [&](const std::string& s, void*) {
    pieces.push_back(s);
    // The interrupt comes from another thread but is joined inside the callback, so it is set
    // before forward reaches the third step.
    if (pieces.size() == 2) std::thread([&] { b->llm_interrupt(); }).join();
  };
  // 8 is the interrupted code, and only the first two pieces were streamed.
  EXPECT_EQ(b->forward("xy", false, cb, nullptr), 8);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b->forward("xy", false, cb, nullptr), 8);  // still interrupted: no step runs
  EXPECT_EQ(pieces.size(), 2u);
  // After continuing, the interrupted answer resumes where it stopped and the new prompt is not
  // fed.
  b->llm_continue();
  // The same answer goes on; its prompt is not read again.
  EXPECT_EQ(run(b.get(), "ignored"), (std::vector<std::string>{"c", "d", "[end of text]"}));
}

TEST_F(Htp3bTest, HostRunsOneGenerationUnderIdTwelve) {
  const std::vector<int> script = {kBytes + 'o', kBytes + 'k', kBytes + 0xE2, kBytes + 0x82, kBytes + 0xAC, 2};
  const ModelDir m = scripted("host", script, static_cast<int>(htptest::tokens_of("ab", true).size()));
  // The generated text goes to the temporary file, while the timing report goes to stdout, which
  // is captured.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // run_llm_backend must take the environment down once and leave no handle, so the deinit count
  // rises by exactly one.
  const int deinits = npu_sim::env_calls().deinits;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel::run_llm_backend(qel::LLM_BACKEND_HTP_3B, htptest::greedy_params(m.dir, 1024, 300), "ab", out), 0);
  const std::string report = testing::internal::GetCapturedStdout();
  std::rewind(out);
  char text[64] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  // The three bytes after "ok" form one UTF-8 character, and the host ends the text with a
  // newline.
  EXPECT_EQ(std::string(text, got), "ok\xE2\x82\xAC[end of text]\n");
  EXPECT_NE(report.find("      sample time = "), std::string::npos) << report;
  EXPECT_NE(report.find("       total time = "), std::string::npos) << report;
  EXPECT_EQ(npu_sim::live_handles(), 0);
  EXPECT_EQ(npu_sim::env_calls().deinits, deinits + 1);
}

// A prompt longer than n_ctx - n_predict is cut to that many tokens plus the " [|AI|]:" tag, and
// the answer limit drops to what is left of the context. When n_ctx - n_predict is at least the
// prompt length, or negative, nothing is cut.
TEST_F(Htp3bTest, LongPromptsAreClippedAndLowerTheAnswerLimitForLaterRequests) {
  const ModelDir m = htptest::write_builtin_model("clip", htptest::model_3b(), kVocab3b);
  const std::string prompt = "abcdefghijklmno";  // 15 byte tokens
  const std::vector<int> full = htptest::tokens_of(prompt, false);
  const std::vector<int> tag = htptest::tokens_of(" [|AI|]:", false);
  struct Case {
    int n_ctx, n_predict;
    bool clipped;
  } cases[] = {{40, 25, false}, {40, 50, false}, {40, 30, true}};  // the clipped case last
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_ctx << " " << c.n_predict);
    npu_sim::reset();
    qel::htp_3b_max_output_len = 300;
    auto b = start(htptest::greedy_params(m.dir, c.n_ctx, c.n_predict));
    ASSERT_TRUE(b);
    std::vector<int> fed = full;
    if (c.clipped) {
      fed.resize(static_cast<size_t>(c.n_ctx - c.n_predict));
      fed.insert(fed.end(), tag.begin(), tag.end());
    }
    // At log level 0 the step traces what it feeds.
    qel::log_level_set(0);
    nolktest::LogCapture log;
    std::string out;
    ASSERT_EQ(b->eval(prompt, out, true, false), 0) << testing::PrintToString(npu_sim::errors());
    qel::log_level_set(1);
    EXPECT_EQ(b->n_past(), static_cast<int>(fed.size()));
    EXPECT_EQ(b->pending_tokens(), htptest::reference(m.cfg, fed, 1));
    EXPECT_TRUE(log.contains("eval: input words, " + std::to_string(fed.size()))) << log.dump();
    EXPECT_EQ(log.contains("eval: cliped input: abcdefghij [|AI|]:"), c.clipped) << log.dump();
    // For the clipped case the limit is 40 - (10 + tag tokens). Otherwise it stays 300.
    const int limit = c.clipped ? c.n_ctx - static_cast<int>(fed.size()) : 300;
    EXPECT_EQ(qel::htp_3b_max_output_len.load(), limit);
  }
  // The lowered limit holds for every later request of the process: the answer fills the context.
  auto b = start(htptest::greedy_params(m.dir, 40, 30));
  ASSERT_TRUE(b);
  const int limit = qel::htp_3b_max_output_len.load();
  ASSERT_LT(limit, 300);
  EXPECT_EQ(run(b.get(), "ab").size(), static_cast<size_t>(limit) + 1);
  EXPECT_EQ(b->counter(), -1);
}

TEST_F(Htp3bTest, AdapterOperationsAndTheirResults) {
  npufixture::HtpModelConfig cfg = htptest::model_3b();
  cfg.lora = true;
  const ModelDir m = htptest::write_builtin_model("lora", cfg, kVocab3b);
  // One adapter file per part; the simulator refuses a file applied to another part's graphs.
  for (int p = 0; p < cfg.parts; ++p) {
    const std::string k = std::to_string(p + 2);
    npufixture::write_file(m.dir + "/llm3b_lora_" + k + "_of_5_style.bin", npufixture::read_file(m.files.loras[p]));
  }
  qel::LoRA_config style;
  style.name = "style";
  style.lora_dir = m.dir;
  style.id = 3;

  // On a backend that was never initialised, each adapter call returns 2.
  qel::HTP3BBackend fresh;
  EXPECT_EQ(fresh.start_lora(style), 2);
  EXPECT_EQ(fresh.release_lora(style), 2);
  EXPECT_EQ(fresh.config_default(m.dir.c_str()), 2);

  auto b = start(htptest::greedy_params(m.dir, 1024, 300));
  ASSERT_TRUE(b) << testing::PrintToString(npu_sim::errors());
  nolktest::LogCapture log;
  qel::LoRA_config bad = style;
  bad.name.clear();
  // An empty name, a negative id and a missing file are each refused with 9.
  EXPECT_EQ(b->start_lora(bad), 9);
  bad = style;
  bad.id = -1;
  EXPECT_EQ(b->start_lora(bad), 9);
  bad = style;
  bad.name = "absent";
  EXPECT_EQ(b->start_lora(bad), 9);
  EXPECT_TRUE(log.contains("start_lora: Lora file not found")) << log.dump();

  EXPECT_EQ(b->start_lora(style), 0) << testing::PrintToString(npu_sim::errors());
  EXPECT_TRUE(log.contains("start lora successed,cost ")) << log.dump();
  EXPECT_EQ(b->n_past(), 3);  // the request's id
  EXPECT_EQ(b->llm_reset(), 0);
  EXPECT_EQ(b->n_past(), 0);
  npu_sim::fail_next("apply_lora", 1, 5);
  // An apply failing in the simulator gives 4 and the logged reason.
  EXPECT_EQ(b->start_lora(style), 4);
  EXPECT_TRUE(log.contains("start_lora: llama_context->apply_lora failed")) << log.dump();

  qel::LoRA_config never = style;
  never.name = "never";
  // Releasing an adapter that was never applied gives 6, and so does releasing one a second time.
  // A missing folder gives 9.
  EXPECT_EQ(b->release_lora(never), 6);
  EXPECT_TRUE(log.contains(" lora release failed never.")) << log.dump();
  qel::LoRA_config no_dir = style;
  no_dir.lora_dir.clear();
  EXPECT_EQ(b->release_lora(no_dir), 9);
  EXPECT_EQ(b->release_lora(style), 0);
  EXPECT_EQ(b->release_lora(style), 6);

  // The default adapter is looked for in the model folder whatever the argument says.
  EXPECT_EQ(b->config_default("/elsewhere"), 9);
  EXPECT_TRUE(log.contains("config_default: default Lora file not found")) << log.dump();
  for (int p = 0; p < cfg.parts; ++p) {
    const std::string k = std::to_string(p + 2);
    // The default adapter files use the name spelled "deafult", as the backend looks for them.
    npufixture::write_file(m.dir + "/llm3b_lora_" + k + "_of_5_deafult_lora.bin",
                           npufixture::read_file(m.files.loras[p]));
  }
  EXPECT_EQ(b->config_default("/elsewhere"), 0) << testing::PrintToString(npu_sim::errors());
  EXPECT_TRUE(log.contains("start deafult lora successed.")) << log.dump();
}

// An adapter changes the answer: applying one, switching to another and releasing it each change
// the output, and the release brings the base model's answer back.
TEST_F(Htp3bTest, AdaptersChangeTheAnswerAndReleaseRestoresIt) {
  npufixture::HtpModelConfig cfg = htptest::model_3b();
  cfg.lora = true;
  const ModelDir m = htptest::write_builtin_model("lora_answers", cfg, kVocab3b);
  // Adapter files in the simulator's format: its part and the salt it mixes into that part's graphs.
  for (int p = 0; p < cfg.parts; ++p)
    for (const auto& [name, salt] : {std::pair<std::string, int>{"style", 11 + p}, {"other", 29 + p}}) {
      // Each file is "SIMLORA1", the 4-byte text length in host byte order, then the text naming
      // the part and its salt. Different salts give each adapter different answers.
      const std::string text = "{\"part\":" + std::to_string(p + 2) + ",\"salt\":" + std::to_string(salt) + "}";
      const uint32_t length = static_cast<uint32_t>(text.size());
      npufixture::write_file(m.dir + "/llm3b_lora_" + std::to_string(p + 2) + "_of_5_" + name + ".bin",
                             "SIMLORA1" + std::string(reinterpret_cast<const char*>(&length), 4) + text);
    }
  // A limit of 8 keeps each answer short, since every comparison regenerates it.
  qel::htp_3b_max_output_len = 8;
  auto b = start(htptest::greedy_params(m.dir, 1024, 8));
  ASSERT_TRUE(b) << testing::PrintToString(npu_sim::errors());
  // Each answer starts with a reset, so all of them begin from an empty history.
  auto answer = [&] {
    EXPECT_EQ(b->llm_reset(), 0);
    return run(b.get(), "ab");
  };
  const std::vector<std::string> base = answer();
  qel::LoRA_config style;
  style.name = "style";
  style.lora_dir = m.dir;
  ASSERT_EQ(b->start_lora(style), 0);
  const std::vector<std::string> styled = answer();
  EXPECT_NE(styled, base);
  qel::LoRA_config other = style;
  other.name = "other";
  ASSERT_EQ(b->start_lora(other), 0);
  const std::vector<std::string> othered = answer();
  EXPECT_NE(othered, styled);
  EXPECT_NE(othered, base);
  // Releasing only "other" brings back the base answer, so starting it replaced "style" rather
  // than adding to it.
  ASSERT_EQ(b->release_lora(other), 0);
  EXPECT_EQ(answer(), base);
  EXPECT_TRUE(npu_sim::errors().empty()) << testing::PrintToString(npu_sim::errors());
}

TEST_F(Htp3bTest, TimingGettersAndReport) {
  qel::HTP3BBackend fresh;
  // Before init, print_timing returns 2 and every getter returns 0.
  EXPECT_EQ(fresh.print_timing(), 2);
  EXPECT_EQ(fresh.first_token_cost_time(), 0.0);
  EXPECT_EQ(fresh.input_tokens_per_second(), 0.0);
  EXPECT_EQ(fresh.output_tokens_per_second(), 0.0);

  const ModelDir m = htptest::write_builtin_model("timing", htptest::model_3b(), kVocab3b);
  auto b = start(htptest::greedy_params(m.dir, 1024, 300));
  ASSERT_TRUE(b);
  const int n = static_cast<int>(htptest::tokens_of("timing run", false).size());
  std::string out;
  // Four evals give one prompt pass and three decode steps, but four samples.
  for (int step = 0; step < 4; ++step) ASSERT_EQ(b->eval("timing run", out, step == 0, false), 0);
  const qel::llm_timings& t = b->context()->timing;
  EXPECT_EQ(t.prompt_tokens, n);
  EXPECT_EQ(t.eval_runs, 3);
  EXPECT_EQ(t.sample_runs, 4);
  EXPECT_GT(t.load_us, 0);
  // The first-token cost is tokenize + prompt sample + prompt eval in microseconds, reported in
  // milliseconds. Input speed divides the n prompt tokens by the same time in seconds.
  const double first_us = static_cast<double>(t.tokenize_us + t.prompt_sample_us + t.prompt_eval_us);
  EXPECT_DOUBLE_EQ(b->first_token_cost_time(), first_us * 0.001);
  EXPECT_DOUBLE_EQ(b->input_tokens_per_second(), n / (first_us * 1e-6));
  // Output speed is the 3 decode runs over eval_us in seconds.
  EXPECT_DOUBLE_EQ(b->output_tokens_per_second(), 3 / (static_cast<double>(t.eval_us) * 1e-6));

  testing::internal::CaptureStdout();
  EXPECT_EQ(b->print_timing(), 0);
  const std::string report = testing::internal::GetCapturedStdout();
  char line[96];
  // The report prints milliseconds with two decimals in an 8-wide field, and counts in a 5-wide
  // field.
  std::snprintf(line, sizeof line, "      sample time = %8.2f ms /     4 runs", t.sample_us * 0.001);
  EXPECT_NE(report.find(line), std::string::npos) << report;
  std::snprintf(line, sizeof line, " prompt eval time = %8.2f ms / %5d tokens", t.prompt_eval_us * 0.001, n);
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_NE(report.find("        eval time = "), std::string::npos) << report;
  EXPECT_NE(report.find("/     3 runs"), std::string::npos) << report;

  // A reset clears the counters but keeps the load time.
  const int64_t load = t.load_us;
  // The timing object is the context's own, so the reference t sees the reset.
  b->llm_reset();
  EXPECT_EQ(t.sample_runs, 0);
  EXPECT_EQ(t.tokenize_us, 0);
  EXPECT_EQ(t.load_us, load);
}

TEST_F(Htp3bTest, SamplingIsSeededFromTheParametersAndResetTakesNewOnes) {
  const ModelDir m = htptest::write_builtin_model("seeded", htptest::model_3b(), kVocab3b);
  auto tokens = [&](int seed, float temperature) {
    qel::llm_params p = htptest::greedy_params(m.dir, 1024, 300);
    p.seed = seed;
    p.temperature = temperature;
    p.top_k = 0;
    auto b = start(p);
    std::vector<int> got;
    std::string out;
    for (int step = 0; step < 6 && b; ++step) {
      if (b->eval("seeded", out, step == 0, false) != 0) break;
      got.push_back(b->pending_tokens().back());
    }
    return got;
  };
  // The records model puts a clear peak on one token: a high temperature is needed to leave it.
  const std::vector<int> a = tokens(7, 50.0f);
  ASSERT_EQ(a.size(), 6u);
  // The same seed gives the same six tokens, and another seed gives different ones.
  EXPECT_EQ(tokens(7, 50.0f), a);
  EXPECT_NE(tokens(8, 50.0f), a);

  auto b = start(htptest::greedy_params(m.dir, 1024, 300));
  ASSERT_TRUE(b);
  qel::llm_params next = htptest::greedy_params(m.dir, 1024, 300);
  next.top_k = 7;
  next.top_p = 0.5f;
  next.temperature = 0.25f;
  next.repeat_penalty = 1.5f;
  next.power_level = 3;
  nolktest::LogCapture log;
  // A reset with parameters stores the new sampling values in params_record, which the checks read
  // back.
  EXPECT_EQ(b->llm_reset(next), 0);
  EXPECT_TRUE(log.contains("reset llm status with new param")) << log.dump();
  const qel::llm_params_record& r = *b->params_record();
  EXPECT_EQ(r.top_k, 7);
  EXPECT_EQ(r.top_p, 0.5f);
  EXPECT_EQ(r.temperature, 0.25f);
  EXPECT_EQ(r.repeat_penalty, 1.5f);
  EXPECT_EQ(r.power_level, 3);
}

TEST_F(Htp3bTest, InitFailuresLeaveNoContext) {
  const ModelDir m = htptest::write_builtin_model("init_fail", htptest::model_3b(), kVocab3b);
  nolktest::LogCapture log;
  npu_sim::fail_next("env", 1, 7);
  qel::HTP3BBackend env_fails;
  // A failing environment set-up makes init_base return 1 and leaves no context.
  EXPECT_EQ(env_fails.init_base(htptest::greedy_params(m.dir, 1024, 300)), 1);
  EXPECT_TRUE(log.contains("failed to init qnn env")) << log.dump();
  EXPECT_EQ(env_fails.context(), nullptr);

  // A vocabulary that cannot be read fails init rather than leaving the backend without a tokenizer.
  const ModelDir no_vocab = htptest::write_builtin_model("no_vocab", htptest::model_3b(), "other-name.bin");
  qel::HTP3BBackend vocab_fails;
  EXPECT_EQ(vocab_fails.init_base(htptest::greedy_params(no_vocab.dir, 1024, 300)), 1);
  EXPECT_TRUE(log.contains("HTP3BBackend::init failed to load model")) << log.dump();
  EXPECT_EQ(vocab_fails.context(), nullptr);
  std::string out;
  // Without a context, eval and forward return 2 and llm_inquery returns 0.
  EXPECT_EQ(vocab_fails.eval("x", out, true, false), 2);
  EXPECT_EQ(vocab_fails.forward("x", false, nullptr, nullptr), 2);
  EXPECT_EQ(vocab_fails.llm_inquery(), 0);
}

TEST_F(Htp3bTest, ReleaseTakesTheEnvironmentDownWithItsLastUser) {
  const ModelDir m = htptest::write_builtin_model("release", htptest::model_3b(), kVocab3b);
  auto a = start(htptest::greedy_params(m.dir, 1024, 300));
  auto b = start(htptest::greedy_params(m.dir, 1024, 300));
  ASSERT_TRUE(a && b);
  // The clipping test restored level 1, which this expects as the default.
  EXPECT_EQ(qel::log_level_get(), 1);
  EXPECT_EQ(a->is_llm_env_meet(), -100);  // no QNN runtime file in the test root
  const int deinits = npu_sim::env_calls().deinits;
  qel::HTP3BBackend never_initialised;
  // A backend that was never initialised releases with 0 and does not take the environment down.
  EXPECT_EQ(never_initialised.release(), 0);
  EXPECT_EQ(npu_sim::env_calls().deinits, deinits);

  nolktest::LogCapture log;
  // Release drops the context and the parameter record together.
  EXPECT_EQ(a->release(), 0);
  EXPECT_EQ(a->context(), nullptr);
  EXPECT_EQ(a->params_record(), nullptr);
  EXPECT_TRUE(log.contains("~llama_model_context: releasing llama-model-context resources")) << log.dump();
  EXPECT_EQ(npu_sim::env_calls().deinits, deinits);  // b still uses it
  std::string out;
  EXPECT_EQ(b->eval("still here", out, true, false), 0) << testing::PrintToString(npu_sim::errors());
  // When b, the last user, goes, the environment is deinitialised once and no simulator handle is
  // left.
  b.reset();  // the destructor releases
  EXPECT_EQ(npu_sim::env_calls().deinits, deinits + 1);
  EXPECT_EQ(npu_sim::live_handles(), 0);
  // Releasing and deregistering left no failed check in the simulator.
  EXPECT_EQ(npu_sim::errors(), std::vector<std::string>{});
}

}  // namespace
