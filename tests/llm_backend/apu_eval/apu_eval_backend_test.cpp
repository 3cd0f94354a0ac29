// The 3B backend with the plain strategy its factory makes, on a simulator model described by the JSON
// configuration: the answers of a conversation (two prompts without a reset, then one after a reset)
// are the reference model's greedy answers, whatever thread count the host passes; a thread the system
// refuses fails the init and leaves nothing behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_model_config.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/thread_start.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu_eval/chat_vocab.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_census.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

using apuevaltest::EvalModel;
using apuevaltest::EvalTest;

// The JSON configuration of `m` (one graph half, cache length 64) with its files under plain names.
nlohmann::json config_of(const EvalModel& m) {
  nlohmann::json llm = apuevaltest::fixture_model_entry(m.cfg, m.files, "tiny-plain");
  llm["n_vocab_size"] = m.cfg.V;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = 1;
  return nlohmann::json{{"llm_model", llm}};
}

class BackendConversation : public EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    qel::output_reserve = 300;
    qel::max_output_len = 10;
    model_ = apuevaltest::write_model("backend_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                                      apuevaltest::small_config(2, 1));
    npufixture::write_file(model_.dir + "/" + qel::kApuJsonConfigName, config_of(model_).dump());
    npufixture::write_file(model_.dir + "/vocab.bin", zelktest::llamaVocabBytes(apuevaltest::chat_vocab_entries()));
    tokenizer_param p;
    p.vocab_file = model_.dir + "/vocab.bin";
    ASSERT_EQ(tokenizer_init(&tokenizer_, 1, p), 0);
  }
  void TearDown() override { tokenizer_release(&tokenizer_); }

  qel::llm_params params() {
    qel::llm_params p;
    p.model_dir = model_.dir.c_str();
    p.model_variant = "plain";
    p.seed = 3;
    p.thread_count = 2;
    p.max_output_tokens = 16;
    p.n_ctx = model_.cfg.ML;
    p.power_level = 100;
    p.top_k = 40;
    p.top_p = 0.95f;
    p.temperature = 0.0f;  // greedy, so the reference's answer is the only right one
    p.repeat_penalty = 1.1f;
    return p;
  }

  // The text and tokens the backend must produce after `sequence`: greedy tokens until the end of text or
  // max_output_len + 1 of them, the first piece without leading spaces.
  std::pair<std::string, std::vector<int>> expected_answer(const std::vector<int>& sequence) {
    const npufixture::ApuReference ref(model_.files, model_.cfg);
    const std::vector<int> greedy =
        apuevaltest::reference_greedy(ref, model_.cfg, sequence, qel::max_output_len.load() + 1);
    std::string text;
    std::vector<int> tokens;
    for (int t : greedy) {
      tokens.push_back(t);
      if (t == qel::llm_token_eos()) {
        text += "[end of text]";
        break;
      }
      std::string piece;
      token_to_str(tokenizer_, t, piece);
      if (tokens.size() == 1) piece.erase(0, piece.find_first_not_of(' ') == std::string::npos ? piece.size()
                                                                                              : piece.find_first_not_of(' '));
      text += piece;
    }
    return {text, tokens};
  }

  // Memory-pressure files inside the model folder.
  qel::APUBackend3BHooks hooks() const {
    qel::APUBackend3BHooks h;
    h.memory_pressure.trigger = model_.dir + "/trigger";
    h.memory_pressure.shrink = model_.dir + "/shrink";
    return h;
  }

  std::vector<int> ids(const std::string& text, bool bos) {
    return tokenize(tokenizer_, text, bos, static_cast<Prompt_Handing>(7));
  }

  EvalModel model_;
  void* tokenizer_ = nullptr;
};

std::string forward(qel::APUBackend3B& backend, const std::string& prompt, bool bos) {
  std::string text;
  EXPECT_EQ(backend.forward(prompt, bos, [&text](const std::string& piece, void*) { text += piece; }, nullptr), 0);
  return text;
}

TEST_F(BackendConversation, AnswersAreTheReferenceAnswers) {
  qel::APUBackend3B backend(hooks());
  nolktest::LogCapture log;
  ASSERT_EQ(backend.init_base(params()), 0) << log.dump();
  EXPECT_TRUE(log.contains("create eval ------ new APUEval"));
  ASSERT_NE(dynamic_cast<qel::APUEval*>(backend.evaluation()), nullptr);

  std::vector<int> sequence = ids("Hello there.", true);
  auto expected = expected_answer(sequence);
  ASSERT_GT(expected.second.size(), 3u);  // a real answer, not an immediate end of text
  EXPECT_EQ(forward(backend, "Hello there.", true), expected.first);

  // The next prompt continues the same cache: the last answer token (a newline for the end of text)
  // is evaluated first.
  sequence.insert(sequence.end(), expected.second.begin(), expected.second.end());
  if (sequence.back() == qel::llm_token_eos()) sequence.back() = ids("\n", false).at(0);
  const std::vector<int> second = ids("And now.", false);
  sequence.insert(sequence.end(), second.begin(), second.end());
  expected = expected_answer(sequence);
  EXPECT_EQ(forward(backend, "And now.", false), expected.first);

  // After a reset the conversation starts over.
  ASSERT_EQ(backend.llm_reset(), 0);
  EXPECT_EQ(forward(backend, "Hello there.", true), expected_answer(ids("Hello there.", true)).first);
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  EXPECT_EQ(backend.release(), 0);
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(BackendConversation, OutOfRangeThreadCountsAreClampedWithAWarning) {
  const int online = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
  const struct {
    int requested, workers;
  } cases[] = {{0, qel::default_thread_count()}, {-1, qel::default_thread_count()}, {1 << 30, online}};
  const std::string expected = expected_answer(ids("Hello there.", true)).first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    qel::APUBackend3B backend(hooks());
    qel::llm_params p = params();
    p.thread_count = c.requested;
    nolktest::LogCapture log;
    ASSERT_EQ(backend.init_base(p), 0) << log.dump();
    EXPECT_EQ(log.count("init: thread count " + std::to_string(c.requested) + " out of range, using " +
                        std::to_string(c.workers)),
              1)
        << log.dump();
    EXPECT_EQ(backend.context()->pool.size(), c.workers);
    EXPECT_EQ(forward(backend, "Hello there.", true), expected);
    EXPECT_EQ(backend.release(), 0);
  }
}

TEST_F(BackendConversation, ARefusedThreadFailsTheInitAndLeavesNothingBehind) {
  // The first two starts are the pool's workers, the next two the shared-weights loaders.
  qel::APUBackend3B backend(hooks());
  for (int allowed : {0, 1, 2, 3}) {
    SCOPED_TRACE(allowed);
    const int threads = nolktest::baseline_thread_count();
    const int files = nolktest::open_fd_count();
    nolktest::LogCapture log;
    qel::limit_thread_starts(allowed);
    EXPECT_EQ(backend.init_base(params()), 1);
    qel::limit_thread_starts(-1);
    EXPECT_TRUE(log.contains("failed to start a thread: thread start refused")) << log.dump();
    EXPECT_EQ(backend.release(), 0);
    EXPECT_EQ(npu_sim::live_handles(), 0);
    EXPECT_EQ(nolktest::open_fd_count(), files);
    EXPECT_EQ(nolktest::thread_count_settled(threads), threads);
  }
  // The same backend starts normally afterwards.
  ASSERT_EQ(backend.init_base(params()), 0);
  EXPECT_EQ(forward(backend, "Hello there.", true), expected_answer(ids("Hello there.", true)).first);
  EXPECT_EQ(backend.release(), 0);
}

}  // namespace
