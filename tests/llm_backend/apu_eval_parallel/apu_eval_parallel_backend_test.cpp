// The 3B backend with the lookahead and the speculative strategy, chosen by the JSON configuration's
// parallel-decode entries: a model with a four-row decode graph (and, for speculative decoding, a
// draft model in a sub-folder) answers with the reference model's greedy tokens, several per decode
// call, and print_timing reports the predicted and accepted counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_eval_lookahead.h"
#include "llm_backend/apu/apu_eval_speculative.h"
#include "llm_backend/apu/apu_model_config.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu_eval/chat_vocab.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/llm_backend/apu_eval_parallel/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

using apuevaltest::EvalModel;

// One model's entry of the JSON configuration, its files named relative to the model folder.
nlohmann::json model_entry(const EvalModel& m, const std::string& folder, bool parallel) {
  // The parallel-decode keys go into the first base_params element only when parallel is set, so
  // the draft's entry carries none.
  nlohmann::json entry = apuevaltest::fixture_model_entry(m.cfg, m.files, "tiny", folder);
  if (parallel) {
    nlohmann::json& base = entry["base_params"][0];
    base["pd_decode_piece"] = m.cfg.decode_rows;
    // Only the decode graph's file name is kept, prefixed with folder: "a/b/dec.dla" with folder
    // "" gives "dec.dla". If there is no slash, rfind's npos + 1 wraps to 0 and the whole path is
    // kept.
    base["pd_decode_models"] = {folder + m.files.decode_graphs[0].substr(m.files.decode_graphs[0].rfind('/') + 1)};
  }
  return entry;
}

struct Strategy {
  const char* name;
  int config_option;  // 1 lookahead, 3 speculative
};

// Each Strategy value runs the whole test once, with its config_option passed to the backend.
class ParallelBackend : public apuevaltest::EvalTest, public ::testing::WithParamInterface<Strategy> {};

TEST_P(ParallelBackend, AnswersAreTheReferenceTokensSeveralPerCall) {
  const bool speculative = GetParam().config_option == 3;
  qel::output_reserve = 300;
  qel::max_output_len = 8;
  // The four-row decode graph lets each decode call return up to four tokens.
  const EvalModel target = apuevaltest::write_model(std::string("backend_") + GetParam().name, paralleltest::small_config(4));
  nlohmann::json llm = model_entry(target, "", true);
  llm["n_vocab_size"] = target.cfg.V;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = 1;
  llm["supported_parallel_decode"] = {"lookahead", "speculative"};
  if (speculative) {
    // The draft: the target's weights run one row at a time, in its own sub-folder.
    npufixture::ApuModelConfig draft_cfg = paralleltest::small_config(1);
    // Strict checking is turned off here, as for the drafts of the speculative tests.
    draft_cfg.strict = false;
    EvalModel draft;
    draft.cfg = draft_cfg;
    // The draft's folder is the target folder's last path component plus "/draft", so the "draft/"
    // prefix in its entry names its files.
    draft.files = npufixture::write_apu_model(npufixture::fixture_dir(target.dir.substr(target.dir.rfind('/') + 1) + "/draft"), draft_cfg);
    llm["draft_params"] = model_entry(draft, "draft/", false);
  }
  // The configuration has to be on disk before init_base reads the model folder.
  npufixture::write_file(target.dir + "/" + qel::kApuJsonConfigName, nlohmann::json{{"llm_model", llm}}.dump());
  npufixture::write_file(target.dir + "/vocab.bin", zelktest::llamaVocabBytes(apuevaltest::chat_vocab_entries()));
  // A separate tokenizer over the same vocabulary gives the prompt ids and token pieces the
  // reference text is built from.
  void* tokenizer = nullptr;
  tokenizer_param tp;
  tp.vocab_file = target.dir + "/vocab.bin";
  ASSERT_EQ(tokenizer_init(&tokenizer, 1, tp), 0);

  qel::llm_params p;
  p.model_dir = target.dir.c_str();
  p.model_variant = "tiny";
  p.seed = 3;
  p.thread_count = 2;
  p.max_output_tokens = 16;
  p.n_ctx = target.cfg.ML;
  p.temperature = 0.0f;
  p.repeat_penalty = 1.0f;
  p.config_option = GetParam().config_option;
  qel::APUBackend3BHooks hooks;
  hooks.memory_pressure.trigger = target.dir + "/trigger";
  hooks.memory_pressure.shrink = target.dir + "/shrink";
  qel::APUBackend3B backend(hooks);
  nolktest::LogCapture log;
  ASSERT_EQ(backend.init_base(p), 0) << log.dump();
  if (speculative)
    EXPECT_NE(dynamic_cast<qel::APUEvalSpeculative*>(backend.evaluation()), nullptr);
  else
    EXPECT_NE(dynamic_cast<qel::APUEvalLookahead*>(backend.evaluation()), nullptr);

  std::string text;
  ASSERT_EQ(backend.forward("Hello there.", true, [&text](const std::string& piece, void*) { text += piece; }, nullptr), 0);

  // The reference's greedy tokens, as many as the calls could have produced at four per decode.
  const std::vector<int> prompt = tokenize(tokenizer, "Hello there.", true, static_cast<Prompt_Handing>(7));
  const npufixture::ApuReference ref(target.files, target.cfg);
  const std::vector<int> greedy =
      apuevaltest::reference_greedy(ref, target.cfg, prompt, 1 + 4 * qel::max_output_len.load());
  std::string reference, one_per_call;
  for (size_t i = 0; i < greedy.size(); ++i) {
    // An end-of-sequence token would end the answer early, so the reference must hold none.
    ASSERT_NE(greedy[i], qel::llm_token_eos()) << "the answer must outlast the calls";
    std::string piece;
    token_to_str(tokenizer, greedy[i], piece);
    // Leading spaces are dropped from the first piece only, so reference lines up with the text
    // that forward delivers.
    if (i == 0) piece.erase(0, piece.find_first_not_of(' '));
    reference += piece;
    // The loop keeps the text of tokens 0 through 8, the most that one token per call could
    // produce.
    if (i <= static_cast<size_t>(qel::max_output_len.load())) one_per_call = reference;
  }
  // A result of 0 means text is a prefix of reference.
  EXPECT_EQ(reference.compare(0, text.size(), text), 0) << "answer " << text << "\nreference " << reference;
  // An answer longer than one_per_call proves that at least one decode call returned several
  // tokens.
  EXPECT_GT(text.size(), one_per_call.size()) << "no call returned more than one token";

  testing::internal::CaptureStdout();
  backend.print_timing();
  const std::string timing = testing::internal::GetCapturedStdout();
  EXPECT_NE(timing.find("num predict token = "), std::string::npos) << timing;
  EXPECT_NE(timing.find("num accept  token = "), std::string::npos);
  EXPECT_NE(timing.find("     accept rate  = "), std::string::npos);
  // The draft timing line must appear exactly when the strategy is speculative.
  EXPECT_EQ(timing.find("  draft eval time = ") != std::string::npos, speculative) << timing;

  // A new power level reaches the target's and the draft's graphs.
  qel::llm_params lower = p;
  lower.power_level = 50;
  // The reset carries power level 50 to the graphs. The second answer must still follow the
  // reference, and the empty list means no graph last ran at another level.
  ASSERT_EQ(backend.llm_reset(lower), 0);
  text.clear();
  ASSERT_EQ(backend.forward("Hello there.", true, [&text](const std::string& piece, void*) { text += piece; }, nullptr), 0);
  EXPECT_EQ(reference.compare(0, text.size(), text), 0) << "answer " << text << "\nreference " << reference;
  EXPECT_EQ(npufixture::graphs_last_run_not_at(50), std::vector<std::string>{});

  // The streamed message, and so front(), is evaluated only when errors() is non-empty.
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  EXPECT_EQ(backend.release(), 0);
  // Releasing the backend must close every simulator handle that the target and the draft opened.
  EXPECT_EQ(npu_sim::live_handles(), 0);
  tokenizer_release(&tokenizer);
}

// The name generator makes the instance names the strategy names, "lookahead" and "speculative".
INSTANTIATE_TEST_SUITE_P(Strategies, ParallelBackend,
                         ::testing::Values(Strategy{"lookahead", 1}, Strategy{"speculative", 3}),
                         [](const ::testing::TestParamInfo<Strategy>& info) { return std::string(info.param.name); });

}  // namespace
