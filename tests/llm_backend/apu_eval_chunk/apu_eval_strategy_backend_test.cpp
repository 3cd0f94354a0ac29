// The 3B backend with its shipped factory on simulator models: a model compiled as two halves gets the
// JSON or the binary-configured two-half evaluation, a one-graph model asked for the sliding window gets
// the sliding evaluation, and in each a conversation's answers (a second prompt, then one after a reset)
// are the reference's greedy answers. The second prompt continues the cache, except in the
// binary-configured form, where every prompt starts a new sequence.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "kperfd/perf_lock_record.h"
#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_eval_chunk2.h"
#include "llm_backend/apu/apu_eval_chunk2_json.h"
#include "llm_backend/apu/apu_eval_sliding.h"
#include "llm_backend/apu/apu_lora_weights.h"
#include "llm_backend/apu/apu_model_config.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu_eval/chat_vocab.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/llm_backend/apu_eval_chunk/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/process_census.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

// One entry per graph half in every per-half list.
nlohmann::json config_of(const npufixture::ApuModelConfig& c, const npufixture::ApuModelFiles& f) {
  nlohmann::json llm = apuevaltest::fixture_model_entry(c, f, "tiny");
  llm["n_vocab_size"] = c.V;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = c.parts;
  return nlohmann::json{{"llm_model", llm}};
}

// An adapter weights file: version, section count, section sizes, then the sections.
std::string lora_weights_file(const std::vector<std::string>& sections) {
  std::vector<uint32_t> head = {1, static_cast<uint32_t>(sections.size())};
  for (const std::string& s : sections) head.push_back(static_cast<uint32_t>(s.size()));
  std::string out(reinterpret_cast<const char*>(head.data()), 4 * head.size());
  for (const std::string& s : sections) out += s;
  return out;
}

std::string forward(qel::APUBackend3B& backend, const std::string& prompt, bool bos) {
  std::string text;
  EXPECT_EQ(backend.forward(prompt, bos, [&text](const std::string& piece, void*) { text += piece; }, nullptr), 0);
  return text;
}

class StrategyBackend : public evaltest::EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    qel::output_reserve = 300;
    qel::max_output_len = 8;
    dir_ = dir();
  }
  void TearDown() override {
    if (tokenizer_ != nullptr) tokenizer_release(&tokenizer_);
  }

  // Writes the model, its JSON configuration and its vocabulary.
  void write(int max_cache_len, int parts) {
    write_model(max_cache_len, parts);
    npufixture::write_file(dir_ + "/" + qel::kApuJsonConfigName, config_of(cfg_, files_).dump());
    write_vocab(dir_ + "/vocab.bin");
  }

  // Writes a two-half model under the fixed names of `variant`, its binary parameter file and its
  // vocabulary.
  void write_bin(const std::string& variant) {
    write_model(64, 2);
    evaltest::install_bin_files(dir_, files_, variant, false);
    const int32_t ints[] = {cfg_.V, cfg_.E, cfg_.ML, cfg_.H, cfg_.hd, cfg_.layers, cfg_.prompt_rows, 2};
    const float scales[] = {cfg_.output_scale, cfg_.embedding_scale};
    const int32_t mask_len = (cfg_.ML + 1) * 2, chunk_num = 2;
    const float sdk = 3.0f;
    std::string bytes(52, '\0');
    std::memcpy(&bytes[0], ints, sizeof ints);
    std::memcpy(&bytes[32], scales, sizeof scales);
    std::memcpy(&bytes[40], &mask_len, 4);
    std::memcpy(&bytes[44], &sdk, 4);
    std::memcpy(&bytes[48], &chunk_num, 4);
    npufixture::write_file(dir_ + "/llama3b_" + variant + "_model_param.bin", bytes);
    write_vocab(dir_ + "/llama3b_10w_vocab.bin");
  }

  void write_model(int max_cache_len, int parts) {
    cfg_.ML = max_cache_len;
    cfg_.layers = 4;
    cfg_.parts = parts;
    cfg_.prompt_rows = 8;
    files_ = npufixture::write_apu_model(dir_, cfg_);
  }

  void write_vocab(const std::string& path) {
    npufixture::write_file(path, zelktest::llamaVocabBytes(apuevaltest::chat_vocab_entries()));
    tokenizer_param p;
    p.vocab_file = path;
    ASSERT_EQ(tokenizer_init(&tokenizer_, 1, p), 0);
  }

  qel::llm_params params(int eval_variant = 0, const char* model_variant = "halves") {
    qel::llm_params p;
    p.eval_variant = eval_variant;
    p.model_dir = dir_.c_str();
    p.model_variant = model_variant;
    p.seed = 3;
    p.thread_count = 2;
    p.max_output_tokens = 16;
    p.n_ctx = cfg_.ML;
    p.power_level = 100;
    p.temperature = 0.0f;  // greedy: the reference's answer is the only right one
    p.repeat_penalty = 1.0f;
    return p;
  }

  std::vector<int> ids(const std::string& text, bool bos) {
    return tokenize(tokenizer_, text, bos, static_cast<Prompt_Handing>(7));
  }

  // The greedy answer after `sequence` (up to max_output_len + 1 tokens or the end of text) and its
  // text as the backend hands it out, the first piece without leading spaces.
  std::pair<std::string, std::vector<int>> expected_answer(const std::vector<int>& sequence) {
    return expected_answer(sequence, npufixture::ApuReference(files_, cfg_));
  }
  std::pair<std::string, std::vector<int>> expected_answer(std::vector<int> sequence,
                                                           const npufixture::ApuReference& ref) {
    std::string text;
    std::vector<int> tokens;
    while (static_cast<int>(tokens.size()) < qel::max_output_len.load() + 1) {
      const int t = evaltest::greedy_token(ref.last_logits(sequence), cfg_.output_scale);
      tokens.push_back(t);
      sequence.push_back(t);
      if (t == qel::llm_token_eos()) {
        text += "[end of text]";
        break;
      }
      std::string piece;
      token_to_str(tokenizer_, t, piece);
      if (tokens.size() == 1) piece.erase(0, std::min(piece.find_first_not_of(' '), piece.size()));
      text += piece;
    }
    return {text, tokens};
  }

  npufixture::ApuModelConfig cfg_;
  npufixture::ApuModelFiles files_;
  std::string dir_;
  void* tokenizer_ = nullptr;

  // A conversation through `backend`: two prompts, a reset, the first prompt again. The second prompt
  // follows the first answer in the cache when `continues`, else it is a sequence of its own.
  void converse(qel::APUBackend3B& backend, bool continues = true);
};

void StrategyBackend::converse(qel::APUBackend3B& backend, bool continues) {
  std::vector<int> sequence = ids("Hello there.", true);
  auto expected = expected_answer(sequence);
  ASSERT_GT(expected.second.size(), 3u);  // a real answer, not an immediate end of text
  EXPECT_EQ(forward(backend, "Hello there.", true), expected.first);

  // The next prompt continues the cache after the last answer token (a newline for the end of text).
  if (!continues) sequence.clear();
  sequence.insert(sequence.end(), continues ? expected.second.begin() : expected.second.end() - 1,
                  expected.second.end());
  if (sequence.back() == qel::llm_token_eos()) sequence.back() = ids("\n", false).at(0);
  const std::vector<int> second = ids("And now.", false);
  sequence.insert(sequence.end(), second.begin(), second.end());
  EXPECT_EQ(forward(backend, "And now.", false), expected_answer(sequence).first);

  // A new power level reaches every graph that runs after the reset.
  qel::llm_params lower = params();
  lower.power_level = 50;
  ASSERT_EQ(backend.llm_reset(lower), 0);
  EXPECT_EQ(forward(backend, "Hello there.", true), expected_answer(ids("Hello there.", true)).first);
  EXPECT_EQ(npufixture::graphs_last_run_not_at(50), std::vector<std::string>{});
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  EXPECT_EQ(backend.release(), 0);
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

qel::APUBackend3BHooks hooks_in(const std::string& dir) {
  qel::APUBackend3BHooks hooks;
  hooks.memory_pressure.trigger = dir + "/trigger";
  hooks.memory_pressure.shrink = dir + "/shrink";
  return hooks;
}

TEST_F(StrategyBackend, TwoHalfAnswersAreTheReferenceAnswers) {
  write(64, 2);
  qel::APUBackend3B backend(hooks_in(dir_));
  nolktest::LogCapture log;
  ASSERT_EQ(backend.init_base(params()), 0) << log.dump();
  EXPECT_TRUE(log.contains("kx debug ------ new APUEvalChunk2 Json"));
  ASSERT_NE(dynamic_cast<qel::APUEvalChunk2JSON*>(backend.evaluation()), nullptr);
  converse(backend);
}

// The window needs a cache of some length; this conversation stays below its limit.
TEST_F(StrategyBackend, SlidingWindowAnswersAreTheReferenceAnswers) {
  write(1024, 1);
  qel::APUBackend3B backend(hooks_in(dir_));
  nolktest::LogCapture log;
  ASSERT_EQ(backend.init_base(params(2)), 0) << log.dump();
  EXPECT_TRUE(log.contains("create eval ------ new APUEvalSliding"));
  ASSERT_NE(dynamic_cast<qel::APUEvalSliding*>(backend.evaluation()), nullptr);
  converse(backend);
}

TEST_F(StrategyBackend, BinaryTwoHalfAnswersAreTheReferenceAnswers) {
  write_bin("512c");
  qel::APUBackend3B backend(hooks_in(dir_));
  nolktest::LogCapture log;
  ASSERT_EQ(backend.init_base(params(0, "512c")), 0) << log.dump();
  EXPECT_TRUE(log.contains("kx debug ------ new APUEvalChunk2 Bin"));
  ASSERT_NE(dynamic_cast<qel::APUEvalChunk2*>(backend.evaluation()), nullptr);
  converse(backend, false);
}

// A two-half set-up refused while the model loads (a graph half or a weights file is missing) gives
// back the performance lock and closes every file it opened; the same backend then sets up and answers.
TEST_F(StrategyBackend, ARefusedTwoHalfSetUpGivesBackTheLockAndItsFiles) {
  write(64, 2);
  for (const std::string& missing : {files_.decode_graphs[1], files_.weights[1]}) {
    SCOPED_TRACE(missing);
    const std::string kept = npufixture::read_file(missing);
    std::remove(missing.c_str());
    qel::APUBackend3B backend(hooks_in(dir_));
    kperfd::reset();
    const int fds = nolktest::open_fd_count();
    nolktest::LogCapture log;
    EXPECT_EQ(backend.init_base(params()), 1);
    EXPECT_TRUE(log.contains("failed to load model")) << log.dump();
    ASSERT_EQ(kperfd::acquires().size(), 1u);
    EXPECT_EQ(kperfd::held(), 0);
    EXPECT_EQ(nolktest::open_fd_count(), fds);
    npufixture::write_file(missing, kept);
    ASSERT_EQ(backend.init_base(params()), 0);
    EXPECT_EQ(kperfd::held(), 0);
    EXPECT_EQ(forward(backend, "Hello there.", true), expected_answer(ids("Hello there.", true)).first);
  }
}

// An adapter on the real strategies: start_lora loads the adapter's graphs and fills their adapter
// inputs from the adapter's weights files, so the answer is the adapted model's; after release_lora
// (and a reset) the base model answers again. One graph (the plain strategy) and the JSON two-half model.
TEST_F(StrategyBackend, AnAdapterChangesTheAnswerUntilItIsReleased) {
  qel::apu_lora_dims dims;
  dims.intermediate_size = 32;
  dims.hidden_size = 32;
  dims.kv_cache_size = 16;
  dims.lora_rank = 2;
  const std::vector<int64_t> module_sizes = qel::lora_target_module_sizes(dims);
  for (int parts : {1, 2}) {
    SCOPED_TRACE(std::to_string(parts) + " graph parts");
    npu_sim::reset();
    if (tokenizer_ != nullptr) tokenizer_release(&tokenizer_);
    dir_ = npufixture::fixture_dir("adapter_" + std::to_string(parts));
    write_model(64, parts);
    // The adapter's graphs: the same model with one adapter input per target module.
    npufixture::ApuModelConfig adapted_cfg = cfg_;
    adapted_cfg.adapter_bytes.assign(module_sizes.begin(), module_sizes.end());
    const std::string lora_dir = npufixture::fixture_dir("adapter_" + std::to_string(parts) + "_style");
    const npufixture::ApuModelFiles adapted = npufixture::write_apu_model(lora_dir, adapted_cfg);
    std::vector<std::string> sections;
    for (const std::string& f : adapted.adapters) sections.push_back(npufixture::read_file(f));
    nlohmann::json config = config_of(cfg_, files_);
    nlohmann::json lora = apuevaltest::fixture_model_entry(adapted_cfg, adapted, "tiny");
    nlohmann::json bins = nlohmann::json::array();
    for (int p = 0; p < parts; ++p) {
      const std::string name = "lw" + std::to_string(p) + ".bin";
      npufixture::write_file(lora_dir + "/" + name, lora_weights_file(sections));
      bins.push_back(name);
    }
    config["llm_model"]["lora_params"] = {{{"lora_name", "style"},
                                           {"intermediate_size", dims.intermediate_size},
                                           {"hidden_size", dims.hidden_size},
                                           {"kv_cache_size", dims.kv_cache_size},
                                           {"lora_rank", dims.lora_rank},
                                           {"lora_input_len", 2},
                                           {"target_modules", 14},
                                           {"lora_input_size", static_cast<int>(module_sizes.size())},
                                           {"prompt_models", lora["base_params"][0]["prompt_models"]},
                                           {"decode_models", lora["base_params"][0]["decode_models"]},
                                           {"lora_weights_bins", bins}}};
    npufixture::write_file(dir_ + "/" + qel::kApuJsonConfigName, config.dump());
    write_vocab(dir_ + "/vocab.bin");

    const std::vector<int> prompt = ids("Hello there.", true);
    const std::string base_answer = expected_answer(prompt).first;
    const std::string adapted_answer = expected_answer(prompt, npufixture::ApuReference(adapted, adapted_cfg)).first;
    ASSERT_NE(adapted_answer, base_answer);

    qel::APUBackend3B backend(hooks_in(dir_));
    nolktest::LogCapture log;
    ASSERT_EQ(backend.init_base(params()), 0) << log.dump();
    EXPECT_EQ(forward(backend, "Hello there.", true), base_answer);
    qel::LoRA_config request;
    request.name = "style";
    request.lora_dir = lora_dir;
    request.model_variant = "halves";
    request.n_ctx = cfg_.ML;
    // The switch drops the conversation: the next prompt starts the adapted model's first sequence.
    ASSERT_EQ(backend.start_lora(request), 0) << log.dump();
    if (parts == 1)
      EXPECT_NE(dynamic_cast<qel::APUEval*>(backend.evaluation()), nullptr);
    else
      EXPECT_NE(dynamic_cast<qel::APUEvalChunk2JSON*>(backend.evaluation()), nullptr);
    EXPECT_EQ(forward(backend, "Hello there.", true), adapted_answer);
    ASSERT_EQ(backend.release_lora(request), 0) << log.dump();
    ASSERT_EQ(backend.llm_reset(), 0);
    EXPECT_EQ(forward(backend, "Hello there.", true), base_answer);
    EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
    EXPECT_EQ(backend.release(), 0);
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
}

}  // namespace
