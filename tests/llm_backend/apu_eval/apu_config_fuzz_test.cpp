// Mutations of the 3B backend's model configuration, the JSON file and the binary parameter file, over
// the simulator's fixture model: init_base may refuse any of them but must not crash, trip a sanitizer,
// throw or take seconds. Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <cstring>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_model_config.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/chat_vocab.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"

namespace {

constexpr int kInputs = 600;

class ApuConfigFuzz : public apuevaltest::EvalTest {
 protected:
  // Writes each input as `file` in the model folder and initialises the backend on it.
  void fuzzFile(const std::string& file, const std::string& seed, uint32_t rng_seed, nolktest::Mutation mutation) {
    const apuevaltest::EvalModel model = apuevaltest::write_model("fuzz_" + file, apuevaltest::small_config(2, 1));
    npufixture::write_file(model.dir + "/vocab.bin", zelktest::llamaVocabBytes(apuevaltest::chat_vocab_entries()));
    qel::llm_params p;
    p.model_dir = model.dir.c_str();
    p.model_variant = "plain";
    p.thread_count = 1;
    p.n_ctx = model.cfg.ML;
    p.power_level = 100;
    nolktest::fuzz({seed}, kInputs, rng_seed, [&](const std::string& bytes) {
      npu_sim::reset();
      npufixture::write_file(model.dir + "/" + file, bytes);
      nolktest::LogCapture log;
      qel::APUBackend3B backend;
      if (backend.init_base(p) == 0) {
        EXPECT_EQ(backend.release(), 0);
      }
    }, mutation);
  }
};

TEST_F(ApuConfigFuzz, JsonConfiguration) {
  const apuevaltest::EvalModel model = apuevaltest::write_model("fuzz_seed", apuevaltest::small_config(2, 1));
  nlohmann::json llm = apuevaltest::fixture_model_entry(model.cfg, model.files, "tiny-plain");
  llm["n_vocab_size"] = model.cfg.V;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = 1;
  // The seed names the files of its own folder; each fuzzed folder holds the same files.
  std::string seed = nlohmann::json{{"llm_model", llm}}.dump();
  fuzzFile(qel::kApuJsonConfigName, seed, 51, nolktest::Mutation::kJson);
}

TEST_F(ApuConfigFuzz, ParameterFile) {
  // n_vocab_size, embedding_len, max_cache_len, n_head, hidden_dim, n_layer, token_piece, cache_data_size,
  // output_scale, embedding_scalei, mask_len, mtk_sdk_version, chunk_num.
  const int32_t ints[] = {64, 32, 64, 2, 8, 2, 8, 2};
  const float scales[] = {0.001f, 1024.0f};
  const int32_t mask_len = 130, chunk_num = 1;
  const float sdk = 3.0f;
  std::string seed(52, '\0');
  std::memcpy(&seed[0], ints, sizeof(ints));
  std::memcpy(&seed[32], scales, sizeof(scales));
  std::memcpy(&seed[40], &mask_len, 4);
  std::memcpy(&seed[44], &sdk, 4);
  std::memcpy(&seed[48], &chunk_num, 4);
  fuzzFile("llama3b_model_param.bin", seed, 52, nolktest::Mutation::kBytes);
}

}  // namespace
