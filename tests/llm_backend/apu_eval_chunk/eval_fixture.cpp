/*
 * Sets up what the evaluation tests share. The suite binds the NPU library once, and each test
 * resets the simulator and gets a model folder named after itself. new_context fills the context
 * fields the strategies read. half_row, greedy_token and same_row rebuild and compare the half
 * logits a strategy derives from int16 reference rows. install_bin_files copies the fixture files
 * under the names the binary-configured evaluation opens.
 */
#include "tests/llm_backend/apu_eval_chunk/eval_fixture.h"

#include <cstring>

#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/descramble_seed.h"
#include "llm_backend/apu/npu_calls.h"
#include "npu_sim/sim_control.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace evaltest {

void EvalTest::SetUpTestSuite() { ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY)); }

// The reset runs before every test, so simulator counters, handles and errors from an earlier test
// cannot affect this one's checks.
void EvalTest::SetUp() { npu_sim::reset(); }

std::string EvalTest::dir() {
  return npufixture::fixture_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::unique_ptr<qel::apu_llm_context_3b> new_context(const std::string& dir, int n_vocab, int n_ctx) {
  auto ctx = std::make_unique<qel::apu_llm_context_3b>();
  ctx->allocator = std::make_unique<qel::DmaBufAllocator>();
  ctx->pool.Start(2, false, 0);
  ctx->rng.seed(11);
  ctx->model_dir = dir;
  ctx->n_ctx = n_ctx;
  ctx->setup.config.n_vocab_size = n_vocab;
  return ctx;
}

qel::llm_params_record greedy_params() {
  qel::llm_params_record p;
  p.temperature = 0.0f;
  p.repeat_penalty = 1.0f;
  return p;
}

std::vector<qel::half> half_row(const std::vector<int16_t>& row, float output_scale) {
  const qel::half scale = static_cast<qel::half>(output_scale);
  std::vector<qel::half> out;
  // The value and the scale are both half before multiplying, so each product rounds in half
  // precision, and same_row later compares those exact bits.
  for (int16_t q : row) out.push_back(static_cast<qel::half>(q) * scale);
  return out;
}

int greedy_token(const std::vector<int16_t>& row, float output_scale) {
  const std::vector<qel::half> h = half_row(row, output_scale);
  int best = 0;
  // The strict > keeps the lowest index among equal maxima, so halves {1, 3, 3} give 1. An empty
  // row returns 0.
  for (size_t i = 1; i < h.size(); ++i)
    if (h[i] > h[best]) best = static_cast<int>(i);
  return best;
}

::testing::AssertionResult same_row(const std::vector<qel::half>& want, const qel::half* got) {
  // Only want.size() entries of got are read. memcmp compares bits, so +0 and -0 count as
  // different.
  for (size_t i = 0; i < want.size(); ++i)
    if (std::memcmp(&want[i], &got[i], sizeof(qel::half)) != 0)
      return ::testing::AssertionFailure() << "logit " << i << " is " << static_cast<float>(got[i]) << ", want "
                                           << static_cast<float>(want[i]);
  return ::testing::AssertionSuccess();
}

namespace {

void copy_file(const std::string& from, const std::string& to) { npufixture::write_file(to, npufixture::read_file(from)); }

}  // namespace

void install_bin_files(const std::string& dir, const npufixture::ApuModelFiles& f, const std::string& variant,
                       bool scrambled) {
  // An empty variant adds nothing: variant "" names llama_3b_decoder_dma_small_1.dla, and variant
  // "x" names llama_3b_decoder_x_dma_small_1.dla.
  const std::string v = variant.empty() ? "" : variant + "_";
  copy_file(f.prompt_graphs[0], dir + "/llama_3b_decoder_128t_" + v + "dma_small_0.dla");
  copy_file(f.prompt_graphs[1], dir + "/llama_3b_decoder_128t_" + v + "dma_small_1.dla");
  if (scrambled) {
    std::string bytes = npufixture::read_file(f.decode_graphs[0]);
    // The bytes pass through descrambleModelGraph with kDescrambleSeed and are written only under
    // the encoder name. No file under the plain first-half name is written.
    qel::descrambleModelGraph(&bytes[0], bytes.size(), qel::kDescrambleSeed);
    npufixture::write_file(dir + "/llama_3b_decoder_" + v + "dma_small_encoder_0.dla", bytes);
  } else {
    copy_file(f.decode_graphs[0], dir + "/llama_3b_decoder_" + v + "dma_small_0.dla");
  }
  copy_file(f.decode_graphs[1], dir + "/llama_3b_decoder_" + v + "dma_small_1.dla");
  copy_file(f.weights[0], dir + "/shared_weights_3b_0.bin");
  copy_file(f.weights[1], dir + "/shared_weights_3b_1.bin");
  copy_file(f.embedding, dir + "/3b_embedding.bin");
}

int last_cache_offset_rows(int hidden_dim) {
  const std::vector<int> offsets = npu_sim::last_input_offsets();
  // Integer division by hidden_dim * 2 bytes per row turns a byte offset into rows: offset 1024
  // with hidden_dim 64 gives 8. Fewer than four recorded inputs gives -1.
  return offsets.size() > 3 ? offsets[3] / (hidden_dim * 2) : -1;
}

}  // namespace evaltest
