// The APU 3B backend around a scripted evaluation strategy: init order and failures, prompt clipping
// and the process-wide limits, text release, the streaming loop, resets, timing and release.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/npu_calls.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu3b/backend_fixture.h"
#include "tests/llm_backend/apu3b/fake_apu_eval.h"
#include "tests/llm_backend/apu3b/model_dir.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_model_writer.h"
#include "tests/support/test_paths.h"
#include "tests/support/process_census.h"

namespace {

using apu3btest::EvalScript;
using apu3btest::FakeEval;
using apu3btest::tokens_of;
using apu3btest::read_text;
using Backend3B = apu3btest::BackendTest;
using nolktest::baseline_thread_count;
using nolktest::thread_count;
using nolktest::thread_count_settled;

// End-of-sequence token id; a scripted step holding it ends the answer with "[end of text]".
constexpr int kEos = 2;

// A prompt of exactly `n` tokens, one per letter.
std::string prompt_of(size_t n) {
  // One letter repeated, so the tokenizer yields one token per character, which the next line
  // checks.
  const std::string prompt(n, 'a');
  EXPECT_EQ(tokens_of(prompt, false).size(), n);
  return prompt;
}

TEST_F(Backend3B, RegisteredUnderIdTwo) {
  // The backend is looked up in the creator table by `LLM_BACKEND_APU_3B`. Creating it logs the
  // SDK version line once, and `is_llm_env_meet` returns 0.
  const qel::BackendCreator* creator = qel::findLLMBackendCreator(qel::LLM_BACKEND_APU_3B);
  ASSERT_NE(creator, nullptr);
  nolktest::LogCapture log;
  std::unique_ptr<qel::LLMBackend> backend(creator->create());
  EXPECT_NE(dynamic_cast<qel::APUBackend3B*>(backend.get()), nullptr);
  EXPECT_EQ(log.count("llm mtk apu sdk version_1.0.0.3"), 1);
  EXPECT_EQ(backend->is_llm_env_meet(), 0);
}

TEST_F(Backend3B, InitLoadsInOrderAroundTheMemoryPressureTrigger) {
  std::string trigger_while_loading, shrink_while_loading;
  // Snapshots both memory-pressure files during `load_model`. This proves the trigger is set and
  // zcache shrunk before loading, and the trigger is cleared afterwards.
  script_->on_load_model = [&](qel::apu_llm_context_3b*) {
    trigger_while_loading = read_text(files_.trigger);
    shrink_while_loading = read_text(files_.shrink);
  };
  qel::APUBackend3B backend(hooks());
  backend.config(params(512, 64));
  nolktest::LogCapture log;
  testing::internal::CaptureStdout();
  ASSERT_EQ(backend.init(), 0) << log.dump();
  // init prints the configured seed to stdout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n------params.seed 7\n");

  EXPECT_EQ(script_->calls, (std::vector<std::string>{"init", "load_model"}));
  EXPECT_EQ(script_->load_model_variant, "tiny");
  // This model folder and the default params select the two-half binary evaluation.
  EXPECT_EQ(script_->kinds_made, std::vector<qel::APUEvalKind>{qel::APUEvalKind::Chunk2Bin});
  EXPECT_EQ(trigger_while_loading, "1\n");
  EXPECT_EQ(shrink_while_loading, "0_-1\n");
  EXPECT_EQ(read_text(files_.trigger), "0\n");
  for (const char* line : {"init: start init", "load model config by bin file", "kx debug ------ new APUEvalChunk2 Bin",
                           "init: init success\n"})
    EXPECT_EQ(log.count(line), 1) << line << "\n" << log.dump();

  const qel::apu_llm_context_3b* ctx = backend.context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(script_->context, ctx);
  EXPECT_EQ(ctx->n_ctx, 512);
  EXPECT_EQ(ctx->model_dir, model_dir_);
  EXPECT_FALSE(ctx->json);
  EXPECT_NE(ctx->tokenizer, nullptr);
  // init copies the configured reserve (64) into the process-wide `output_reserve`, while
  // `max_output_len` stays at 300 until some prompt is clipped.
  EXPECT_EQ(qel::output_reserve.load(), 64);
  EXPECT_EQ(qel::max_output_len.load(), 300);
}

TEST_F(Backend3B, EvaluationChoiceFollowsTheConfiguration) {
  struct Case {
    int chunk_num, parallel;
    bool json;
    int eval_variant;
    qel::APUEvalKind kind;
    const char* message;
  } cases[] = {
      {2, 3, true, 2, qel::APUEvalKind::Chunk2Json, "kx debug ------ new APUEvalChunk2 Json"},
      {2, 3, false, 2, qel::APUEvalKind::Chunk2Bin, "kx debug ------ new APUEvalChunk2 Bin"},
      {1, 3, true, 2, qel::APUEvalKind::Speculative, "create eval ------ new APUEvalSpeculative"},
      {1, 1, true, 2, qel::APUEvalKind::Lookahead, "create eval ------ new APUEvalLookahead"},
      {1, 0, true, 2, qel::APUEvalKind::Sliding, "create eval ------ new APUEvalSliding"},
      {1, 0, false, 1, qel::APUEvalKind::Plain, "create eval ------ new APUEval"},
  };
  for (const auto& c : cases) {
    qel::apu_model_config config;
    config.chunk_num = c.chunk_num;
    config.parallel_decode_type = c.parallel;
    // As these cases show, chunk_num 2 picks the two-half evaluation, JSON or binary by the config
    // format. With one chunk, parallel_decode_type 3 picks speculative and 1 picks lookahead. With
    // 0, eval_variant 2 picks sliding and eval_variant 1 picks plain.
    const qel::APUEvalKind kind = qel::choose_apu_eval_kind(config, c.json, c.eval_variant);
    EXPECT_EQ(kind, c.kind) << c.message;
    EXPECT_STREQ(qel::apu_eval_kind_message(kind), c.message);
  }

  // A JSON configuration with two halves, and a single-half binary one with the sliding variant.
  model_dir_ = apu3btest::json_model_dir("choice_json", apu3btest::json_config());
  qel::APUBackend3B json_backend(hooks());
  nolktest::LogCapture log;
  ASSERT_EQ(json_backend.init_base(params(16)), 0) << log.dump();
  EXPECT_TRUE(log.contains("load model config by json file"));
  EXPECT_TRUE(json_backend.context()->json);

  model_dir_ = apu3btest::bin_model_dir("choice_bin", 1);
  qel::APUBackend3B bin_backend(hooks());
  qel::llm_params p = params();
  p.eval_variant = 2;
  ASSERT_EQ(bin_backend.init_base(p), 0) << log.dump();
  // The kinds list keeps growing across backends sharing one script: first Chunk2Json from the
  // JSON folder, then Sliding.
  EXPECT_EQ(script_->kinds_made,
            (std::vector<qel::APUEvalKind>{qel::APUEvalKind::Chunk2Json, qel::APUEvalKind::Sliding}));

  qel::APUBackend3B unconfigured(hooks());
  // `createEval` on a backend never configured returns 2.
  EXPECT_EQ(unconfigured.createEval(), 2);
}

TEST_F(Backend3B, TheShippedFactoryMakesTheTwoHalfEvaluation) {
  // This folder configures two graph halves but holds no graph or weights files: the shipped factory
  // makes the two-half evaluation, whose loading fails, and init reports it.
  qel::APUBackend3B backend;
  nolktest::LogCapture log;
  // Without injected hooks the backend uses its own evaluation factory, and `init_base` returns 1
  // once the weights file cannot be opened.
  EXPECT_EQ(backend.init_base(params()), 1);
  EXPECT_TRUE(log.contains("kx debug ------ new APUEvalChunk2 Bin")) << log.dump();
  EXPECT_TRUE(log.contains("weights file0 open failed."));
  EXPECT_EQ(log.count("failed to load model"), 1) << log.dump();
}

TEST_F(Backend3B, EveryInitFailureIsReportedAndCleanedUp) {
  struct Case {
    const char* name;
    std::function<void(Backend3B&)> arrange;
    std::string message;  // empty: no error line at all
    bool context_kept;
    std::string trigger;  // the trigger file afterwards
  } cases[] = {
      {"configuration", [](Backend3B& t) { std::remove((t.model_dir_ + "/llama3b_model_param.bin").c_str()); },
       "failed to load model", false, "<missing>"},
      {"environment", [](Backend3B&) { npu_sim::fail_next("env", 1, -1); }, "init: nolk_env_init failed.", false,
       "<missing>"},
      {"evaluation", [](Backend3B& t) { t.script_ = nullptr; }, "failed to create eval", true, "1\n"},
      {"model load", [](Backend3B& t) { t.script_->load_model_result = 1; }, "failed to load model", false, "0\n"},
      {"tokenizer", [](Backend3B& t) { std::remove((t.model_dir_ + "/llama3b_10w_vocab.bin").c_str()); }, "", false,
       "0\n"},
  };
  // A configuration or environment failure leaves the trigger file "<missing>", so both happen
  // before the trigger is written. An evaluation failure leaves it at "1\n" and keeps the context.
  // Model-load and tokenizer failures clear it to "0\n" and drop the context.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the fixture with a fresh script, so one failure does not carry into the
    // next.
    SetUp();
    script_ = std::make_shared<EvalScript>();
    c.arrange(*this);
    qel::APUBackend3BHooks h = hooks();
    // With the script dropped, the factory returns no evaluation, which makes the evaluation stage
    // fail.
    if (!script_) h.new_eval = [](qel::APUEvalKind) { return nullptr; };
    auto keep_script = script_;
    qel::APUBackend3B backend(h);
    backend.config(params());
    const int threads = baseline_thread_count();
    nolktest::LogCapture log;
    EXPECT_EQ(backend.init(), 1);
    // Workers are joined whenever the context goes.
    EXPECT_EQ(thread_count_settled(threads + (c.context_kept ? 2 : 0)), threads + (c.context_kept ? 2 : 0));
    // The backend's own error line closes the loader's report; a failing tokenizer adds none.
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
      if (line.priority == ANDROID_LOG_ERROR && line.tag == "_Q_llm_util-") errors.push_back(line.text);
    if (c.message.empty())
      EXPECT_TRUE(errors.empty()) << log.dump();
    else
      EXPECT_TRUE(!errors.empty() && errors.back() == c.message) << log.dump();
    EXPECT_EQ(backend.context() != nullptr, c.context_kept);
    EXPECT_EQ(read_text(files_.trigger), c.trigger);
    // No evaluation object outlives the context it points into.
    if (keep_script && !c.context_kept) {
      EXPECT_EQ(keep_script->live, 0);
    }
    int rc = 0;
    // After a failed init the streaming run yields nothing, with code 1 when the context survived
    // and 2 when there is none.
    EXPECT_TRUE(run(backend, "x", false, &rc).empty());
    EXPECT_EQ(rc, c.context_kept ? 1 : 2);
  }

  qel::APUBackend3B unconfigured(hooks());
  nolktest::LogCapture log;
  EXPECT_EQ(unconfigured.init(), 1);
  // init with no prior config fails with 1 and logs the null-params line once.
  EXPECT_EQ(log.count("params ptr is null, please set config first."), 1);
}

TEST_F(Backend3B, MissingMemoryPressureFilesAreOnlyLogged) {
  files_.trigger = model_dir_ + "/no_dir/trigger";
  files_.shrink = model_dir_ + "/no_dir/shrink";
  nolktest::LogCapture log;
  qel::APUBackend3B backend(hooks());
  ASSERT_EQ(backend.init_base(params()), 0);
  // The trigger file is written twice (set, then clear) and the shrink file once, so the missing
  // paths log 2 and 1 lines while init still succeeds.
  EXPECT_EQ(log.count("no trigger file: " + files_.trigger), 2) << log.dump();
  EXPECT_EQ(log.count("no shrink file: " + files_.shrink), 1) << log.dump();
  EXPECT_NE(backend.context(), nullptr);
}

// The prompt fed to the prefill and the answer limit afterwards, by context length and reserve.
TEST_F(Backend3B, PromptsAreClippedToTheContextMinusTheReserve) {
  // The answer tag is one token, and it is appended after every clipped prompt.
  const std::vector<int> ai = tokens_of("[|AI|]:", false);
  ASSERT_EQ(ai.size(), 1u);
  // From the cases: a prompt longer than n_ctx - reserve keeps that many tokens (512 - 128 = 384),
  // gets the tag, and max_output_len becomes 512 - 384 - 1 = 127. A reserve above n_ctx never
  // clips. Differences are taken in a wider type, so INT32_MIN - (INT32_MAX - 30) is below the int
  // range and does not clip. A limit below the int range stays at INT32_MIN.
  struct Case {
    const char* name;
    int n_ctx, reserve;
    size_t prompt_tokens;
    size_t kept;  // prompt tokens fed
    bool clipped;
    int limit;  // max_output_len afterwards
  } cases[] = {
      {"exactly the limit", 512, 128, 384, 384, false, 300},
      {"one token more", 512, 128, 385, 384, true, 512 - 384 - int(ai.size())},
      {"500 tokens", 512, 128, 500, 384, true, 512 - 384 - int(ai.size())},
      {"reserve above n_ctx never clips", 64, 100, 80, 80, false, 300},
      {"reserve equal to n_ctx keeps only the tag", 64, 64, 5, 0, true, 64 - int(ai.size())},
      {"no room left for an answer", 2, 1, 5, 1, true, 2 - 1 - int(ai.size())},
      // Host values at the ends of the int range: the difference is taken whole, never wrapped.
      {"difference below the int range never clips", INT32_MIN, INT32_MAX - 30, 40, 40, false, 300},
      {"answer limit below the int range stops at its minimum", INT32_MIN, INT32_MIN, 5, 0, true, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    script_ = std::make_shared<EvalScript>();
    // One answer token and then the end token, so exactly one decode call follows the prefill
    // unless the limit is 0 or less.
    script_->steps = {{'a'}, {kEos}};
    auto backend = started(c.n_ctx, c.reserve);
    nolktest::LogCapture log;
    int rc = -1;
    const std::string prompt = prompt_of(c.prompt_tokens);
    run(*backend, prompt, false, &rc);
    EXPECT_EQ(rc, 0);
    std::vector<int> expected = tokens_of(prompt, false);
    expected.resize(c.kept);
    if (c.clipped) expected.insert(expected.end(), ai.begin(), ai.end());
    ASSERT_FALSE(script_->fed.empty());
    // fed[0] is the token list passed to the prefill.
    EXPECT_EQ(script_->fed[0], expected);
    EXPECT_EQ(qel::max_output_len.load(), c.limit);
    // The new limit is logged only when the prompt was clipped.
    EXPECT_EQ(log.count("eval: max-output-len: " + std::to_string(c.limit)), c.clipped ? 1 : 0) << log.dump();
    // A limit of 0 or below leaves only the prefill call.
    EXPECT_EQ(script_->count("decode"), c.limit <= 0 ? 0 : 1);
    // 0 here: the answer ended, so nothing is pending.
    EXPECT_EQ(backend->llm_inquery(), 0);
  }
}

TEST_F(Backend3B, TheAnswerLimitIsSharedByAllBackendsOfTheProcess) {
  // Before any clip: 300 decode steps, whatever max_output_tokens says.
  {
    // The default script does not end the answer, so the loop runs until the process-wide limit,
    // 300 before any clip, whatever the reserve of 5.
    auto backend = started(512, 5);
    run(*backend, "hi", false);
    EXPECT_EQ(script_->count("prefill"), 1);
    EXPECT_EQ(script_->count("decode"), 300);
    EXPECT_EQ(backend->llm_inquery(), 0);
    // -1 marks an answer that has finished.
    EXPECT_EQ(backend->counter(), -1);
  }
  script_ = std::make_shared<EvalScript>();
  script_->steps = {{kEos}};
  {
    auto clipping = started(64, 32);
    run(*clipping, prompt_of(40), false);
    // Clipping a 40-token prompt at 64 - 32 lowers the shared limit to 64 - 32 - 1 = 31.
    EXPECT_EQ(qel::max_output_len.load(), 64 - 32 - int(tokens_of("[|AI|]:", false).size()));
  }
  script_ = std::make_shared<EvalScript>();
  auto later = started(512, 128);
  run(*later, "short", false);
  // A later backend that never clips inherits that lowered limit, while `output_reserve` takes its
  // own value of 128.
  EXPECT_EQ(script_->count("decode"), qel::max_output_len.load());
  EXPECT_EQ(qel::output_reserve.load(), 128);
}

TEST_F(Backend3B, TheEndOfAnAnswerIsFedAgainAsANewline) {
  for (bool add_bos : {true, false}) {
    SCOPED_TRACE(add_bos);
    SetUp();
    script_ = std::make_shared<EvalScript>();
    // The first answer is "hi" and then the end token; the second prompt's answer is only the end
    // token.
    script_->steps = {{'h', 'i'}, {kEos}, {kEos}};
    auto backend = started();
    EXPECT_EQ(run(*backend, "one", add_bos), (std::vector<std::string>{"hi", "[end of text]"}));
    EXPECT_EQ(backend->llm_inquery(), 0);
    EXPECT_EQ(backend->counter(), -1);

    EXPECT_EQ(run(*backend, "two", add_bos), (std::vector<std::string>{"[end of text]"}));
    // The second prompt is prefilled with no decode after it, because its first step already ends
    // the answer.
    ASSERT_EQ(script_->calls, (std::vector<std::string>{"init", "load_model", "prefill", "decode", "prefill"}));
    // The newline list holds only the begin-of-sequence token, or nothing: then the end token is dropped.
    std::vector<int> expected = tokens_of("\n", add_bos);
    const std::vector<int> prompt = tokens_of("two", add_bos);
    expected.insert(expected.end(), prompt.begin(), prompt.end());
    // fed[2] is the second prefill: the newline tokens, then the new prompt's tokens.
    EXPECT_EQ(script_->fed[2], expected);
  }
}

TEST_F(Backend3B, IncompleteCharactersAreHeldBackUpToTwentyBytes) {
  // UTF-8 bytes of one three-byte character.
  const std::vector<int> zhong = {0xE4, 0xB8, 0xAD};
  struct Case {
    size_t ascii;
    std::string first_out;
    int in_query;
  } cases[] = {
      {19, "", 1},                       // 20 bytes, the last character incomplete: held
      {20, std::string(20, 'a'), 0},     // 21 bytes: released, the stray lead byte removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    SetUp();
    script_ = std::make_shared<EvalScript>();
    std::vector<int> first(c.ascii, 'a');
    first.push_back(zhong[0]);
    script_->steps = {first, {zhong[1], zhong[2]}};
    auto backend = started();
    std::string out = "stale";
    // eval replaces the "stale" output. An in-query value of 1 means bytes are being held for the
    // next call.
    ASSERT_EQ(backend->eval("p", out, true, false), 0);
    EXPECT_EQ(out, c.first_out);
    EXPECT_EQ(backend->llm_inquery(), c.in_query);
    ASSERT_EQ(backend->eval("p", out, false, false), 0);
    // The continuation bytes complete the held character, or are dropped as strays once it was released.
    EXPECT_EQ(out, c.first_out.empty() ? std::string(19, 'a') + "\xE4\xB8\xAD" : "");
  }
}

TEST_F(Backend3B, ForwardStripsTheFirstPieceAndStreamsEveryStep) {
  // Leading spaces of the first piece are stripped ("  h" becomes "h"), while later pieces keep
  // theirs. A lone lead byte streams as an empty piece until its continuation bytes complete the
  // character.
  script_->steps = {{' ', ' ', 'h'}, {' ', 'x'}, {0xE4}, {0xB8, 0xAD}, {kEos}};
  auto backend = started();
  int rc = -1;
  EXPECT_EQ(run(*backend, "q", true, &rc),
            (std::vector<std::string>{"h", " x", "", "\xE4\xB8\xAD", "[end of text]"}));
  EXPECT_EQ(rc, 0);

  SetUp();
  script_ = std::make_shared<EvalScript>();
  // A first piece made only of spaces streams as empty, and the next " " is kept.
  script_->steps = {{' ', ' '}, {' '}, {kEos}};
  backend = started();
  EXPECT_EQ(run(*backend, "q", true), (std::vector<std::string>{"", " ", "[end of text]"}));
}

TEST_F(Backend3B, InterruptsStopTheLoop) {
  auto backend = started();
  // An interrupt set before the call makes it return 8 with no prefill.
  backend->llm_interrupt();
  int rc = -1;
  EXPECT_TRUE(run(*backend, "q", false, &rc).empty());
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(script_->count("prefill"), 0);

  // During the answer: the running step finishes, the next one sees the flag; the counter stays.
  backend->llm_continue();
  // Interrupting from the streaming callback at n == 2 lets that step finish, and the next step
  // sees the flag, so exactly two pieces stream.
  EXPECT_EQ(run(*backend, "q", false, &rc, [&](size_t n) {
              if (n == 2) backend->llm_interrupt();
            }).size(),
            2u);
  EXPECT_EQ(rc, 8);
  // The counter stays at 1 rather than -1, and `llm_inquery` reports 1. eval returns 8 until
  // `llm_continue` clears the flag.
  EXPECT_EQ(backend->counter(), 1);
  EXPECT_TRUE(backend->is_interrupt());
  EXPECT_EQ(backend->llm_inquery(), 1);
  std::string out;
  EXPECT_EQ(backend->eval("q", out, false, false), 8);
  backend->llm_continue();
  EXPECT_FALSE(backend->is_interrupt());
}

TEST_F(Backend3B, EvaluationFailuresEndTheAnswer) {
  for (const char* stage : {"prefill", "decode"}) {
    SCOPED_TRACE(stage);
    SetUp();
    // Exactly one scripted stage fails with 1 per pass.
    script_ = std::make_shared<EvalScript>();
    (std::string(stage) == "prefill" ? script_->prefill_result : script_->decode_result) = 1;
    auto backend = started();
    nolktest::LogCapture log;
    int rc = -1;
    run(*backend, "q", false, &rc);
    // Either failure makes eval return 4, logging the failing stage and then the code.
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(log.count(std::string("eval: backend mtk apu model ") + stage + " failed"), 1) << log.dump();
    EXPECT_EQ(log.count("LLM eval failed 4\n"), 1);
  }
  qel::APUBackend3B uninitialised(hooks());
  std::string out;
  // An uninitialised backend returns 2, both directly and through the streaming run.
  EXPECT_EQ(uninitialised.eval("q", out, true, false), 2);
  int rc = -1;
  run(uninitialised, "q", false, &rc);
  EXPECT_EQ(rc, 2);
}

TEST_F(Backend3B, ResetsStartANewConversation) {
  script_->steps = {{'a'}, {kEos}};
  // The statistics export sets t_load_us, so the resets can show which timings they keep.
  script_->on_export_statistics = [](qel::apu_llm_context_3b* ctx) { ctx->t_load_us = 5000; };
  auto backend = started();
  run(*backend, "one", false);
  testing::internal::CaptureStdout();
  backend->print_timing();
  testing::internal::GetCapturedStdout();
  // The eval time is set directly, so the config-keeping reset must zero it.
  backend->context()->t_eval_us = 9;

  nolktest::LogCapture log;
  qel::llm_params same = params();
  same.top_k = 3;
  same.temperature = 0.25f;
  // A reset at the same power level stores the new sampling params and resets the strategy once.
  // It zeroes t_eval_us, keeps t_load_us and reloads no graphs.
  EXPECT_EQ(backend->llm_reset(same), 0);
  EXPECT_EQ(backend->params_record()->top_k, 3);
  EXPECT_EQ(backend->params_record()->temperature, 0.25f);
  EXPECT_EQ(script_->count("reload_graphs"), 0);
  EXPECT_EQ(backend->context()->t_load_us, 5000);  // kept
  EXPECT_EQ(backend->context()->t_eval_us, 0);
  EXPECT_EQ(script_->count("reset"), 1);

  qel::llm_params lower = params();
  // Lowering the power from 100 to 50 logs the change and reloads the graphs once.
  lower.power_level = 50;
  EXPECT_EQ(backend->llm_reset(lower), 0);
  EXPECT_EQ(log.count("apu power reset :100->50"), 1) << log.dump();
  // The strategy reloads every graph it runs; one that cannot is a failed reset.
  EXPECT_EQ(script_->count("reload_graphs"), 1);
  EXPECT_EQ(backend->context()->apu_power, 50);
  // A failing reload makes the reset return 1 and log the target power.
  script_->reload_result = 1;
  lower.power_level = 70;
  EXPECT_EQ(backend->llm_reset(lower), 1);
  EXPECT_TRUE(log.contains("llm_reset: reloading the graphs at power 70 failed")) << log.dump();

  // Either reset forgets the tokens: the next prompt is prefilled alone.
  script_->steps.push_back({kEos});
  run(*backend, "two", false);
  EXPECT_EQ(script_->fed.back(), tokens_of("two", false));
  EXPECT_EQ(script_->calls.back(), "prefill");

  backend->llm_interrupt();
  // The reset without params also clears the interrupt flag and zeroes t_load_us.
  EXPECT_EQ(backend->llm_reset(), 0);
  EXPECT_FALSE(backend->is_interrupt());
  EXPECT_EQ(backend->context()->t_load_us, 0);
  EXPECT_EQ(log.count("reset llm status and reset config"), 3);
  EXPECT_EQ(log.count("reset llm status"), 4);
  script_->steps.push_back({kEos});
  run(*backend, "three", false);
  EXPECT_EQ(script_->fed.back(), tokens_of("three", false));
  EXPECT_EQ(script_->calls.back(), "prefill");
}

TEST_F(Backend3B, TimingReportAndRates) {
  script_->on_export_statistics = [](qel::apu_llm_context_3b* c) {
    c->t_load_us = 1500000;
    c->t_tokenize_us = 2000;
    c->t_prompt_sample_us = 3000;
    c->t_sample_us = 4000;
    c->n_sample = 8;
    c->t_prompt_eval_us = 95000;
    c->n_prompt_tokens = 130;
    c->t_eval_us = 500000;
    c->t_model_eval_us = 400000;
    c->n_eval = 0;
    c->n_generated = 12;
    c->n_predicted = 20;
    c->n_accepted = 15;
  };
  auto backend = started();
  testing::internal::CaptureStdout();
  ASSERT_EQ(backend->print_timing(), 0);
  // Total is load + tokenize + prompt sample + sample + prompt eval + eval = 1500 + 2 + 3 + 4 + 95
  // + 500 = 2104 ms, with model eval not added. An n_eval of 0 prints as 1 run.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n"
            "        load time =  1500.00 ms\n"
            "    tokenize time =     2.00 ms /   1 runs\n"
            "prompt sample time =     3.00 ms /   1 runs\n"
            "      sample time =     4.00 ms /     8 runs   (    0.50 ms per run)\n"
            " prompt eval time =    95.00 ms /   130 tokens (    0.73 ms per token)\n"
            "        eval time =   500.00 ms /     1 runs   (  500.00 ms per run)\n"
            "     model eval time =   400.00 ms /     1 runs   (  400.00 ms per run)\n"
            "       total time =  2104.00 ms\n");
  // Prompt tokens count in whole 128-token chunks: 130 -> 256 over 0.1 s.
  EXPECT_DOUBLE_EQ(backend->input_tokens_per_second(), 2560.0);
  // The first-token cost is tokenize + prompt sample + prompt eval = 2 + 3 + 95 = 100 ms, the 0.1
  // s the input rate divides by.
  EXPECT_DOUBLE_EQ(backend->first_token_cost_time(), 100.0);
  EXPECT_DOUBLE_EQ(backend->output_tokens_per_second(), 2.0);  // eval runs, at least 1

  // Multi-token decode steps count generated tokens and report acceptance.
  backend->context()->setup.main_params.decode_piece = 3;
  // With decode_piece above 1 the rate uses n_generated: 12 tokens / 0.5 s = 24. The accept rate
  // is 15 / 20 = 0.75.
  EXPECT_DOUBLE_EQ(backend->output_tokens_per_second(), 24.0);
  testing::internal::CaptureStdout();
  backend->print_timing();
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("num predict token =       20     \n"
                        "num accept  token =       15     \n"
                        "     accept rate  =     0.75   \n"),
            std::string::npos)
      << report;
  // No predicted token yet: the count shows and divides as 1.
  script_->on_export_statistics = [](qel::apu_llm_context_3b* c) { c->n_predicted = 0, c->n_accepted = 0; };
  testing::internal::CaptureStdout();
  backend->print_timing();
  const std::string empty = testing::internal::GetCapturedStdout();
  EXPECT_NE(empty.find("num predict token =        1     \n"
                       "num accept  token =        0     \n"
                       "     accept rate  =     0.00   \n"),
            std::string::npos)
      << empty;
}

TEST_F(Backend3B, ReleaseFreesEverythingAndReturnsToCreated) {
  const int threads = baseline_thread_count();
  auto backend = started();
  EXPECT_EQ(thread_count(), threads + 2);  // the pool's workers
  nolktest::LogCapture log;
  EXPECT_EQ(backend->release(), 0);
  EXPECT_EQ(backend->context(), nullptr);
  EXPECT_EQ(backend->params_record(), nullptr);
  EXPECT_EQ(backend->evaluation(), nullptr);
  EXPECT_EQ(script_->live, 0);
  EXPECT_EQ(log.count("release: start release\n"), 1);
  EXPECT_EQ(log.count("release: release success\n"), 1);
  EXPECT_EQ(thread_count_settled(threads), threads);  // joined
  // After release, print_timing returns 2 and logs the null handle, a second release returns 0
  // again, and init fails with 1 because the params record is gone.
  EXPECT_EQ(backend->print_timing(), 2);
  EXPECT_TRUE(log.contains("print_timing handle is null"));
  EXPECT_EQ(backend->release(), 0);
  EXPECT_EQ(backend->init(), 1);

  // A second init on a running backend replaces its context.
  auto twice = started();
  const qel::apu_llm_context_3b* first = twice->context();
  // The script's live count stays 1, so the earlier evaluation was destroyed along with the
  // replaced context.
  EXPECT_EQ(twice->init(), 0);
  EXPECT_NE(twice->context(), nullptr);
  EXPECT_EQ(script_->live, 1);
  (void)first;
}

}  // namespace
