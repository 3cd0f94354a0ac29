// The HTP 7B backend created through the host under id 10 on the NPU simulator: its built-in preset
// (32 heads of 128) loads and generates, its clip rule, its output limit and its adapter no-ops.
#include <gtest/gtest.h>

#include <memory>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/htp_7b_backend.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using htptest::ModelDir;

constexpr char kVocab7b[] = "llama-7b-vocab-10w-1121.bin";

std::unique_ptr<qel::HTPBackend> start7b(const qel::llm_params& p) {
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_HTP_7B));
  if (!b || b->init_base(p) != 0) return nullptr;
  return std::unique_ptr<qel::HTPBackend>(static_cast<qel::HTPBackend*>(b.release()));
}

std::vector<int> forward_tokens(qel::HTPBackend* b, const std::string& prompt, size_t* pieces) {
  std::vector<int> sampled;
  *pieces = 0;
  EXPECT_EQ(b->forward(prompt, false,
                       [&](const std::string&, void*) {
                         ++*pieces;
                         sampled.push_back(b->pending_tokens().back());
                       },
                       nullptr),
            0)
      << testing::PrintToString(npu_sim::errors());
  return sampled;
}

class Htp7bTest : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim::reset(); }
};

TEST_F(Htp7bTest, AdapterOperationsAcceptEverythingAlsoBeforeInit) {
  qel::HTPBackend b;
  qel::LoRA_config bad;
  bad.id = -1;
  EXPECT_EQ(b.start_lora(bad), 0);
  EXPECT_EQ(b.release_lora(bad), 0);
  EXPECT_EQ(b.config_default(nullptr), 0);
}

TEST_F(Htp7bTest, PresetLoadsGeneratesAndStopsAtTheOutputLimit) {
  const ModelDir m = htptest::write_builtin_model("preset", htptest::model_7b(), kVocab7b);
  auto b = start7b(htptest::greedy_params(m.dir, 1024, 5));
  ASSERT_TRUE(b) << testing::PrintToString(npu_sim::errors());
  EXPECT_EQ(qel::log_level_get(), 0);
  EXPECT_EQ(qel::htp_7b_context_length.load(), 1024);
  // An empty first prompt gives the model nothing to run on: the step fails instead of sampling old logits.
  nolktest::LogCapture log;
  EXPECT_EQ(b->forward("", false, nullptr, nullptr), 4);
  EXPECT_TRUE(log.contains("htp_model_eval: no input tokens")) << log.dump();
  EXPECT_EQ(b->counter(), -1);
  const std::vector<int> prompt = htptest::tokens_of("seven [|AI|]:", false);
  // No end of text in records mode: the answer stops when the count reaches n_predict.
  size_t pieces = 0;
  EXPECT_EQ(forward_tokens(b.get(), "seven [|AI|]:", &pieces), htptest::reference(m.cfg, prompt, 6));
  EXPECT_EQ(pieces, 6u);
  EXPECT_EQ(b->counter(), -1);

  // After a reset the next request is a new conversation with the same answer as a fresh backend.
  b->llm_reset();
  EXPECT_EQ(forward_tokens(b.get(), "seven [|AI|]:", &pieces), htptest::reference(m.cfg, prompt, 6));
  qel::LoRA_config any;
  EXPECT_EQ(b->start_lora(any), 0);
}

TEST_F(Htp7bTest, LongPromptsKeepTheirStartAndGainTheAnswerTag) {
  const ModelDir m = htptest::write_builtin_model("clip7b", htptest::model_7b(), kVocab7b);
  const std::string prompt = "abcdefghijklmno";  // 15 byte tokens
  const std::vector<int> full = htptest::tokens_of(prompt, false);
  const std::vector<int> tail = htptest::tokens_of("\xE3\x80\x82<s><s>\n[|AI|]:", false);
  struct Case {
    int n_ctx;
    size_t kept;  // 0: not clipped
  } cases[] = {{310, 10}, {315, 0}, {200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_ctx);
    npu_sim::reset();
    auto b = start7b(htptest::greedy_params(m.dir, c.n_ctx, 8));
    ASSERT_TRUE(b);
    std::vector<int> fed = full;
    if (c.kept != 0) {
      fed.resize(c.kept);
      fed.insert(fed.end(), tail.begin(), tail.end());
    }
    std::string out;
    ASSERT_EQ(b->eval(prompt, out, true, false), 0) << testing::PrintToString(npu_sim::errors());
    EXPECT_EQ(b->n_past(), static_cast<int>(fed.size()));
    EXPECT_EQ(b->pending_tokens(), htptest::reference(m.cfg, fed, 1));
  }
}

TEST_F(Htp7bTest, ReleaseAndEnvironmentUseCount) {
  const ModelDir m = htptest::write_builtin_model("release7b", htptest::model_7b(), kVocab7b);
  auto b = start7b(htptest::greedy_params(m.dir, 1024, 4));
  ASSERT_TRUE(b);
  const int handles = npu_sim::live_handles();
  std::string out;
  ASSERT_EQ(b->eval("x", out, true, false), 0);
  // A second init replaces the first model and starts from an empty history.
  ASSERT_EQ(b->init(), 0) << testing::PrintToString(npu_sim::errors());
  EXPECT_EQ(npu_sim::live_handles(), handles);
  EXPECT_EQ(b->n_past(), 0);
  EXPECT_EQ(b->pending_tokens(), std::vector<int>{});
  const int deinits = npu_sim::env_calls().deinits;
  EXPECT_EQ(b->release(), 0);
  EXPECT_EQ(npu_sim::env_calls().deinits, deinits + 1);
  EXPECT_EQ(b->release(), 0);  // nothing of this backend is up any more
  EXPECT_EQ(npu_sim::env_calls().deinits, deinits + 1);
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

}  // namespace
