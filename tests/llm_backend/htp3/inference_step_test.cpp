// Whole passes of the model context against the simulator's records mode: a prompt then decode steps
// must produce the tokens that follow from seeing exactly the conversation so far.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "llm_backend/htp/llama_model_context.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/htp3/inference_fixture.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

using InferenceStep = InferenceFixture;

TEST_F(InferenceStep, PromptThenDecodeStepsYieldTheReferenceTokens) {
  const std::vector<int> prompt = {5, 17, 9, 33, 4, 21, 8};
  const struct {
    bool input_ids, left_padding, zero_copy;
    int steps;
  } cases[] = {
      {false, true, true, 30},  {true, true, true, 30},   {false, false, true, 30},
      {false, true, false, 35}, {true, false, false, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ids " << c.input_ids << " left " << c.left_padding << " zc " << c.zero_copy);
    npu_sim::reset();
    fixture.input_ids = c.input_ids;
    cfg.left_padding = c.left_padding;
    cfg.zero_copy = c.zero_copy;
    auto ctx = load("steps");
    EXPECT_EQ(generate(*ctx, prompt, c.steps), reference(fixture, prompt, c.steps))
        << testing::PrintToString(npu_sim::errors());
  }
}

// Without every variant file each part holds one graph pair, addressed from id 0 whatever length the
// suffix names; the suffix still sets the context length.
TEST_F(InferenceStep, ASuffixWithoutVariantFilesLoadsOneGraphPairPerPart) {
  const std::vector<int> prompt = {5, 17, 9, 33};
  for (const auto& c : {std::make_pair("1024c", 1024), std::make_pair("512c", 512)}) {
    SCOPED_TRACE(c.first);
    npu_sim::reset();
    suffix = c.first;
    cfg.zero_copy = 1;
    cfg.left_padding = 1;
    auto ctx = load(std::string("suffix_") + c.first);
    EXPECT_EQ(ctx->ctx_len, c.second);
    EXPECT_EQ(ctx->base_graph_id, 0);
    EXPECT_EQ(generate(*ctx, prompt, 10), reference(fixture, prompt, 10)) << testing::PrintToString(npu_sim::errors());
  }
}

TEST_F(InferenceStep, PromptInPatchesThenDecodeStepsYieldTheReferenceTokens) {
  fixture.K = 64;
  patch = 8;
  const struct {
    int length;  // 2S + 5: a short last patch; 2S: a full one; under S: a single patch
    bool input_ids, zero_copy;
  } cases[] = {{21, false, true}, {21, true, true}, {21, false, false}, {16, false, true}, {3, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " ids " << c.input_ids << " zc " << c.zero_copy);
    npu_sim::reset();
    fixture.input_ids = c.input_ids;
    cfg.zero_copy = c.zero_copy;
    auto ctx = load("patches");
    ASSERT_EQ(ctx->cfg.bert_patch_size, patch);
    std::vector<int> prompt;
    for (int i = 0; i < c.length; ++i) prompt.push_back(3 + (i * 13) % 60);
    EXPECT_EQ(generate(*ctx, prompt, 30), reference(fixture, prompt, 30)) << testing::PrintToString(npu_sim::errors());
    EXPECT_EQ(ctx->registered_pair, 1);
    // After a reset a new conversation produces what a fresh context would.
    for (const std::string& graph : ctx->graphs.kv_graphs) ctx->m_lock.at(graph)->pass();
    ctx->reset_model_tensors();
    const std::vector<int> second = {7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27};
    EXPECT_EQ(generate(*ctx, second, 10), reference(fixture, second, 10)) << testing::PrintToString(npu_sim::errors());
  }
  nolktest::LogCapture log;
  std::vector<int> nine(9, 5);
  auto ctx = load("patch_size");
  EXPECT_EQ(ctx->prep_ios(kPatchPass, nine.data(), 9, 0), 0);
  EXPECT_TRUE(log.contains("prep_ios: input sqlen(9) excceds bert-patch's patch size(8)")) << log.dump();
}

TEST_F(InferenceStep, ResetLetsANewConversationMatchAFreshContext) {
  cfg.zero_copy = 1;
  cfg.left_padding = 1;
  auto ctx = load("reset");
  const std::vector<int> first = {11, 12, 13}, second = {40, 3, 22, 7};
  generate(*ctx, first, 12);
  ASSERT_GT(ctx->shift_total, 0);
  for (const std::string& graph : ctx->graphs.kv_graphs) ctx->m_lock.at(graph)->pass();
  ctx->reset_model_tensors();
  EXPECT_EQ(generate(*ctx, second, 20), reference(fixture, second, 20)) << testing::PrintToString(npu_sim::errors());
}

// A decode step whose second graph fails (the first has run) changes nothing: the step retried gives the
// reference's tokens, with or without zero-copy windows, and after a reset a new conversation matches
// a fresh context. A refused cache update fails its step instead of passing for success.
TEST_F(InferenceStep, ADecodeStepFailingMidPassCanBeRetriedAndReset) {
  const std::vector<int> prompt = {5, 17, 9, 33}, second = {40, 3, 22, 7};
  for (int zero_copy : {1, 0}) {
    SCOPED_TRACE(zero_copy ? "zero-copy" : "copied windows");
    npu_sim::reset();
    cfg.zero_copy = zero_copy;
    cfg.left_padding = 1;
    auto ctx = load("mid_pass");
    std::vector<int> out = generate(*ctx, prompt, 3);
    int n_past = static_cast<int>(prompt.size()) + 3;
    npu_sim::fail_next("exec", 1, 5, 1);
    nolktest::LogCapture log;
    ASSERT_EQ(ctx->run(&out.back(), n_past, 1), 0);
    EXPECT_TRUE(log.contains("run_inference: graph tlm_3_of_3 forward inference failed") ||
                log.contains("run_inference: graph tlm_kv_3_of_3 forward inference failed"))
        << log.dump();
    for (int s = 0; s < 6; ++s, ++n_past) {
      ASSERT_EQ(ctx->run(&out.back(), n_past, 1), 1) << testing::PrintToString(npu_sim::errors());
      out.push_back(argmax(*ctx, 1, 1));
    }
    EXPECT_EQ(out, reference(fixture, prompt, 9)) << testing::PrintToString(npu_sim::errors());

    npu_sim::fail_next("exec", 1, 5, 1);
    EXPECT_EQ(ctx->run(&out.back(), n_past, 1), 0);
    for (const std::string& graph : ctx->graphs.kv_graphs) ctx->m_lock.at(graph)->pass();
    ctx->reset_model_tensors();
    const std::vector<int> again = generate(*ctx, second, 8);
    EXPECT_EQ(again, reference(fixture, second, 8)) << testing::PrintToString(npu_sim::errors());

    // A graph without its bound layers cannot have its cache updated: the step fails.
    ctx->kv.layer_ranges.erase(ctx->graphs.kv_graphs.back());
    log.clear();
    EXPECT_EQ(ctx->run(&again.back(), static_cast<int>(second.size()) + 8, 1), 0);
    EXPECT_TRUE(log.contains("kvcache update was refused")) << log.dump();
  }
}

// A graph that writes no cache rows, or a context without a cache, needs no update: no jobs are built
// or queued, the message says why, and the step goes on.
TEST_F(InferenceStep, NothingToUpdateBuildsNoJobsAndTheStepGoesOn) {
  cfg.zero_copy = 0;
  cfg.left_padding = 1;
  auto ctx = load("no_kv_outputs");
  const std::vector<int> prompt = {5, 17, 9};
  std::vector<int> out = generate(*ctx, prompt, 2);
  ASSERT_EQ(out.size(), 3u);
  const std::string last = ctx->graphs.kv_graphs.back();
  ctx->kv.kv_key_outputs.erase(last);
  nolktest::LogCapture log;
  EXPECT_EQ(ctx->run(&out.back(), static_cast<int>(prompt.size()) + 2, 1), 1) << log.dump();
  EXPECT_EQ(log.count("construct_kvcache_update_tasks_compact: graph " + last + " not output kvcache data"), 1)
      << log.dump();
  EXPECT_TRUE(ctx->m_lock.at(last)->is_open());
  EXPECT_EQ(ctx->pending_jobs.at(last)->load(), 0);

  llama_model_context bare(cfg, nullptr);
  ASSERT_TRUE(bare.valid());
  bare.status = kDecodePass;
  std::vector<std::function<void()>> jobs;
  int32_t cursor = 0;
  log.clear();
  EXPECT_EQ(bare.construct_kvcache_update_tasks_compact(kDecodePass, last, 1, cursor, jobs, false, false, 0), 0);
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(bare.submit_update_tasks(kDecodePass, last, 1, cursor, false, false));
  EXPECT_TRUE(bare.m_lock.at(last)->is_open());
  EXPECT_EQ(bare.pending_jobs.at(last)->load(), 0);
  EXPECT_EQ(log.count("construct_kvcache_update_tasks_compact: kvcache is nullptr"), 2) << log.dump();
}

TEST_F(InferenceStep, ZeroCopyDecodeStopsAtTheSlack) {
  fixture.K = 8;
  cfg.zero_copy = 1;
  cfg.left_padding = 1;
  auto ctx = load("slack");
  const std::vector<int> prompt = {5, 6};
  // Six steps fill the window of K - 1 = 7 positions; a seventh (beyond the context, which the
  // backends do not allow) uses the last slack position; the eighth would write past the layer block.
  EXPECT_EQ(generate(*ctx, prompt, 6), reference(fixture, prompt, 6));
  int token = 3;
  ctx->run(&token, 8, 1);
  EXPECT_EQ(ctx->shift_total, 7);
  nolktest::LogCapture log;
  EXPECT_EQ(ctx->run(&token, 9, 1), 0);
  EXPECT_TRUE(log.contains("run_inference: zero-copy kvcache window is exhausted after 7 shifts")) << log.dump();
}

TEST_F(InferenceStep, InputChecks) {
  cfg.zero_copy = 1;
  cfg.left_padding = 1;
  auto ctx = load("checks");
  nolktest::LogCapture log;
  const int two[2] = {3, 4};
  EXPECT_EQ(ctx->word2vec(kDecodePass, two, 2), 0);
  EXPECT_TRUE(log.contains("word2vec: too much input token(2) for KV model"));
  const int bad = fixture.V;
  ctx->set_status(kPromptPass);
  EXPECT_EQ(ctx->run(&bad, 0, 1), 0);
  EXPECT_TRUE(log.contains("word2vec: token id 64 outside the embedding table")) << log.dump();
  EXPECT_EQ(ctx->run(nullptr, 0, 1), 0);
  EXPECT_TRUE(log.contains("run_inference: input embds is nullptr"));
  // A failing graph leaves its gate open and queues no jobs for it.
  npu_sim::fail_next("exec", 1, 5);
  const int ok = 5;
  EXPECT_EQ(ctx->run(&ok, 0, 1), 0);
  EXPECT_TRUE(log.contains("run_inference: graph tlm_2_of_3 forward inference failed"));
  for (const auto& gate : ctx->m_lock) EXPECT_TRUE(gate.second->is_open()) << gate.first;
  for (const auto& pending : ctx->pending_jobs) EXPECT_EQ(pending.second->load(), 0) << pending.first;
}

}  // namespace
}  // namespace qel
