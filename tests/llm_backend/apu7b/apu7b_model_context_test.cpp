// The 7B model context on the NPU simulator: loading, chunked prefill and decode against the independent
// reference, graph lifetimes, buffers and the failure paths of the load (a refused loader thread among
// them).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "kperfd/perf_lock_record.h"
#include "llm_backend/apu/apu_7b_model_context.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/thread_start.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu7b/apu7b_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using apu7btest::Model7b;

// Sets only the folder and the device library path and loads nothing, so failure tests can run the
// two load steps themselves.
std::unique_ptr<qel::apu_llm_context_7b> new_context(const Model7b& m) {
  std::unique_ptr<qel::apu_llm_context_7b> ctx(new qel::apu_llm_context_7b);
  ctx->model_dir = m.dir;
  ctx->npu_library_path = qel::kApuNpuLibraryPath;
  return ctx;
}

// Loads the model; null on failure.
std::unique_ptr<qel::apu_llm_context_7b> load(const Model7b& m) {
  auto ctx = new_context(m);
  // Both load steps return zero on success and nonzero on failure.
  if (qel::load_model_param_7b(ctx.get(), m.dir)) return nullptr;
  if (qel::mtk_apu_load_model_7b(ctx.get(), (m.dir + "/7b_sorvu_embedding.bin").c_str())) return nullptr;
  return ctx;
}

std::vector<int> some_tokens(int n, int seed) {
  std::vector<int> t;
  // Values stay below V 60; for n 3 and seed 1 this gives 8, 25, 42.
  for (int i = 0; i < n; ++i) t.push_back((i * 17 + seed * 5 + 3) % 60);
  return t;
}

std::vector<uint16_t> reference_last(const npufixture::ApuReference& ref, const Model7b& m,
                                     const std::vector<int>& tokens) {
  // The reference's last int16 row, turned into fp16 bits by the same rules the context must
  // follow.
  return apu7btest::expected_logits(ref.last_logits(tokens), m.cfg.output_scale);
}

const Model7b& model() {
  // A function-local static, so the model is written once per process and shared; tests that
  // change the configuration write their own folder.
  static const Model7b m = apu7btest::write_model_7b("model7b", apu7btest::small_7b_config());
  return m;
}

class Context7bTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counters, handles and the lock record start from zero in every test.
    npu_sim::reset();
    kperfd::reset();
  }
};

TEST_F(Context7bTest, PrefillAndDecodeEqualTheReference) {
  const Model7b& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  const int P = m.cfg.hd * 2;  // bytes of one cached position
  // Sizes around the chunk of 8 rows; the expected kv_offset is max(0, n - 8) * 16, giving 0 for n
  // up to 8, 16 for 9 and 192 for 20.
  for (int n : {1, 7, 8, 9, 16, 17, 20}) {
    SCOPED_TRACE("prompt of " + std::to_string(n));
    auto ctx = load(m);
    ASSERT_TRUE(ctx);
    std::vector<int> tokens = some_tokens(n, n);
    ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), tokens, {1, n}, ctx->logits.data()), 0);
    EXPECT_EQ(apu7btest::bits_of(ctx->logits.data(), m.cfg.V), reference_last(ref, m, tokens));
    // The first chunk lands at the end of the view; every later one slides it.
    EXPECT_EQ(ctx->kv_offset, std::max(0, n - m.cfg.prompt_rows) * P);
    for (int step = 0; step < 3; ++step) {
      // Decode tokens also stay below 60, and each step is checked against the reference over the
      // whole sequence so far.
      tokens.push_back((step * 11 + n) % 60);
      ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), {tokens.back()}, {1, 1}, ctx->logits.data()), 0);
      EXPECT_EQ(apu7btest::bits_of(ctx->logits.data(), m.cfg.V), reference_last(ref, m, tokens)) << "step " << step;
    }
    EXPECT_EQ(ctx->total_tokens, n + 3);
  }
  // The streamed message is evaluated only when the expectation fails, so front() is read only
  // from a non-empty list.
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
}

TEST_F(Context7bTest, LaterPromptIsEvaluatedWhole) {
  const Model7b& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  // Nine tokens leave a partial chunk; the second call's five are checked against the reference
  // over all fourteen, so it has to continue from the cache.
  std::vector<int> tokens = some_tokens(9, 1);
  ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), tokens, {1, 9}, ctx->logits.data()), 0);
  const std::vector<int> second = some_tokens(5, 2);
  tokens.insert(tokens.end(), second.begin(), second.end());
  ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), second, {1, 5}, ctx->logits.data()), 0);
  EXPECT_EQ(apu7btest::bits_of(ctx->logits.data(), m.cfg.V), reference_last(ref, m, tokens));
}

TEST_F(Context7bTest, PromptGraphsLiveOnlyForThePrefill) {
  const Model7b& m = model();
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), some_tokens(12, 3), {1, 12}, ctx->logits.data()), 0);
  for (int h = 0; h < 2; ++h) {
    const npu_sim::GraphCounters prompt = npu_sim::counters(m.files.prompt_graphs[h]);
    EXPECT_EQ(prompt.loads, 1);
    EXPECT_EQ(prompt.deinits, 1);
    EXPECT_EQ(prompt.executions, 2);  // one full chunk and the partial one
    // After the prefill, each half's prompt slot is empty and its decode slot, at kDecode0 + h, is
    // set.
    EXPECT_EQ(ctx->graph[h], nullptr);
    EXPECT_NE(ctx->graph[qel::kDecode0 + h], nullptr);
  }
  // Only the two decode graphs still hold simulator handles.
  EXPECT_EQ(npu_sim::live_handles(), 2);
}

TEST_F(Context7bTest, ThirtyTwoLayersPassThirtySixInputsPerHalf) {
  npufixture::ApuModelConfig cfg = apu7btest::small_7b_config();
  // Every other setting is the small model's, and the model goes into its own folder so the shared
  // one is untouched.
  cfg.layers = 32;
  const Model7b m = apu7btest::write_model_7b("layers32", cfg);
  const npufixture::ApuReference ref(m.files, m.cfg);
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  const std::vector<int> tokens = some_tokens(10, 6);
  ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), tokens, {1, 10}, ctx->logits.data()), 0);
  EXPECT_EQ(npu_sim::last_input_offsets().size(), 36u);
  EXPECT_EQ(apu7btest::bits_of(ctx->logits.data(), m.cfg.V), reference_last(ref, m, tokens));
}

TEST_F(Context7bTest, OverflowRefusesBeforeAnyRun) {
  const Model7b& m = model();
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  nolktest::LogCapture logs;
  // 33 tokens exceed the 32-row cache, so the call returns 4; the expected text matches the logged
  // line character for character.
  ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), some_tokens(33, 4), {1, 33}, ctx->logits.data()), 4);
  EXPECT_TRUE(logs.contains("promot token num: 33 is larger than max cache size: 32, "));
  // Refused before any work: no prompt graph run was counted.
  EXPECT_EQ(npu_sim::counters(m.files.prompt_graphs[0]).executions, 0);
  // Up to the cache length still runs, then one more token overflows.
  ASSERT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), some_tokens(32, 4), {1, 32}, ctx->logits.data()), 0);
  // Decode runs so far, so that the refused call can be shown to add none.
  const int runs = npu_sim::counters(m.files.decode_graphs[0]).executions;
  // 32 cached tokens plus this one make 33, one past the cache.
  EXPECT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), {5}, {1, 1}, ctx->logits.data()), 4);
  EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[0]).executions, runs);
}

TEST_F(Context7bTest, TokenOutsideTheModelIsRefused) {
  auto ctx = load(model());
  ASSERT_TRUE(ctx);
  // Token 60 equals V, outside 0 to 59; the whole call is refused although token 1 is valid, and
  // nothing is counted.
  EXPECT_EQ(qel::mtk_apu_model_eval_7b(ctx.get(), {1, 60}, {1, 2}, ctx->logits.data()), 4);
  EXPECT_EQ(ctx->total_tokens, 0);
}

TEST_F(Context7bTest, BuffersSitOnTheirHeaps) {
  const Model7b& m = model();
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  struct Case {
    const qel::DmaBuffer* buffer;
    const char* heap;
    uint64_t size;
  };
  // Matching prompt_rows, E, ML, hd, H and V of small_7b_config.
  const uint64_t T = 8, E = 32, L = 32, W = 8, H = 2, V = 60;
  // For example, the prompt mask is 8 * 40 * 2 = 640 bytes and each key cache is 3 * 8 * 32 * 2 =
  // 1536; the decode mask takes its size, 80, from mask_len in the parameter file.
  const Case cases[] = {
      {ctx->prompt_embedding.get(), "mtk_mm-uncached", T * E * 2},
      {ctx->prompt_rope.get(), "mtk_mm-uncached", T * W * 4},
      {ctx->prompt_mask.get(), "mtk_mm-uncached", T * (T + L) * 2},
      {ctx->halves[0].k_cache[0].get(), "mtk_mm-uncached", (H + 1) * W * L * 2},
      {ctx->halves[1].v_cache[0].get(), "mtk_mm-uncached", (H + 1) * W * L * 2},
      {ctx->halves[0].k_new[0].get(), "mtk_mm", H * 2 * T * W},
      {ctx->prompt_hidden.get(), "mtk_mm", T * E * 2},
      {ctx->prompt_logits.get(), "mtk_mm", T * V * 2},
      {ctx->decode_embedding.get(), "mtk_mm-uncached", E * 2},
      {ctx->decode_rope.get(), "mtk_mm-uncached", W * 4},
      {ctx->decode_mask.get(), "mtk_mm-uncached", static_cast<uint64_t>(m.mask_len)},
      {ctx->decode_logits.get(), "mtk_mm", V * 2},
      {ctx->decode_hidden.get(), "mtk_mm", E * 2},
      {ctx->shared_weights[1].get(), "mtk_mm-uncached", npufixture::read_file(m.files.weights[1]).size()},
  };
  for (const Case& c : cases) {
    npu_sim::HeapBuffer hb;
    // The simulator finds the heap and size of each buffer by its file descriptor.
    ASSERT_TRUE(npu_sim::heap_buffer(c.buffer->fd(), &hb));
    EXPECT_EQ(hb.heap, c.heap);
    EXPECT_EQ(hb.size, c.size);
  }
  EXPECT_EQ(ctx->halves[0].k_cache.size(), 1u);
  // The performance lock was taken once during the load and is no longer held.
  EXPECT_EQ(kperfd::held(), 0);
  EXPECT_EQ(kperfd::acquires().size(), 1u);
}

// The parameter file with some of its 4-byte fields (by index) replaced.
std::string with_fields(std::string bytes, std::initializer_list<std::pair<int, int32_t>> fields) {
  // Overwrites field i at byte 4 * i in host order (0 V, 1 E, 2 ML, 3 H, 4 hd, 5 layers, 6
  // prompt_rows, 7 the constant 2); an index must be below 11.
  for (const auto& f : fields) std::memcpy(&bytes[4 * f.first], &f.second, 4);
  return bytes;
}

TEST_F(Context7bTest, ParameterFileIsChecked) {
  const npufixture::ApuModelConfig cfg = apu7btest::small_7b_config();
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  npufixture::ApuModelConfig long_cache = cfg;
  long_cache.ML = 2041;  // cache + chunk above the RoPE table
  // 66 is 2 * (ML + 1), the smallest decode mask accepted; the case with 65 is refused.
  const std::string good = apu7btest::param_bytes(cfg, 66);
  // Zero heads clears bytes 12 to 15, which is field 3. The 2^22-layer case matches two caches of
  // 1536 bytes per layer: 3072 * 2^22 = 12884901888, three times 2^32.
  const Case cases[] = {
      {"short file", good.substr(0, 43), "param file may error."},
      {"small decode mask", apu7btest::param_bytes(cfg, 65), "param file may error."},
      {"cache beyond the RoPE table", apu7btest::param_bytes(long_cache, 5000), "param file may error."},
      {"zero heads", good.substr(0, 12) + std::string(4, '\0') + good.substr(16), "param file may error."},
      // 2^31 heads of 2^30 values, 2^30 bytes each, over 16 positions: the cache's byte count is 2^95,
      // which wraps to 0 in 64 bits, and so does the new rows' count.
      {"cache size beyond 64 bits", with_fields(good, {{2, 16}, {3, INT32_MAX}, {4, 1 << 30}, {6, 16}, {7, 1 << 30}}),
       "the cache buffer of these parameters needs more than 2147483647 bytes."},
      {"caches of 2^22 layers", with_fields(good, {{5, 1 << 22}}),
       "the key and value caches of 4194304 layers need 12884901888 bytes, more than 4294967296."},
  };
  // Every case overwrites the same file in one folder.
  const std::string dir = npufixture::fixture_dir("params");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    npufixture::write_file(dir + "/llama7b_model_param.bin", c.bytes);
    // A fresh context each time, so each refusal is checked against the defaults.
    qel::apu_llm_context_7b ctx;
    nolktest::LogCapture logs;
    EXPECT_TRUE(qel::load_model_param_7b(&ctx, dir));
    EXPECT_TRUE(logs.contains(c.message));
    EXPECT_EQ(ctx.param.n_head, 32);  // the defaults stay
  }
  npufixture::write_file(dir + "/llama7b_model_param.bin", good);
  qel::apu_llm_context_7b ctx;
  // The unmodified file is accepted and its mask_len taken.
  EXPECT_FALSE(qel::load_model_param_7b(&ctx, dir));
  EXPECT_EQ(ctx.param.mask_len, 66);
  qel::apu_llm_context_7b missing;
  nolktest::LogCapture logs;
  // A folder that does not exist is refused, and the log names the full path tried.
  EXPECT_TRUE(qel::load_model_param_7b(&missing, dir + "/none"));
  EXPECT_TRUE(logs.contains("open tavrin_7b_model_param file failed, file name = " + dir +
                            "/none/llama7b_model_param.bin"));
}

TEST_F(Context7bTest, FailedLoadsJoinTheLoadersAndReleaseTheLock) {
  const Model7b& m = model();
  struct Case {
    const char* op;  // simulator operation made to fail, or "" for a missing embedding file
    const char* message;
  };
  const Case cases[] = {
      {"load", "mtk_apu_load_model_7b: nolk_load_model_internal failed"},
      {"env", "mtk_apu_load_model_7b: nolk_env_init failed."},
      {"alloc", ""},
      {"", "open embedding bin file failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    npu_sim::reset();
    kperfd::reset();
    // With an empty op no simulator fault is set, and the load fails on the missing embedding file
    // instead.
    if (*c.op) npu_sim::fail_next(c.op, 1, 7);
    auto ctx = new_context(m);
    // The parameter step must succeed, so that each failure falls in mtk_apu_load_model_7b.
    ASSERT_FALSE(qel::load_model_param_7b(ctx.get(), m.dir));
    nolktest::LogCapture logs;
    const std::string embedding = *c.op ? m.dir + "/7b_sorvu_embedding.bin" : m.dir + "/none.bin";
    EXPECT_TRUE(qel::mtk_apu_load_model_7b(ctx.get(), embedding.c_str()));
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    // Whatever step failed, the loader threads are joined and cleared and the lock is released;
    // once the context is destroyed, no simulator handle remains.
    EXPECT_TRUE(ctx->loader_threads.empty());
    EXPECT_EQ(kperfd::held(), 0);
    ctx.reset();
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
}

TEST_F(Context7bTest, ARefusedLoaderThreadFailsTheLoadAfterJoiningTheOthers) {
  // The first of the four loaders, or the last one after three were started.
  for (int allowed : {0, 3}) {
    SCOPED_TRACE(allowed);
    npu_sim::reset();
    kperfd::reset();
    auto ctx = new_context(model());
    ASSERT_FALSE(qel::load_model_param_7b(ctx.get(), model().dir));
    nolktest::LogCapture logs;
    qel::limit_thread_starts(allowed);
    EXPECT_TRUE(qel::mtk_apu_load_model_7b(ctx.get(), (model().dir + "/7b_sorvu_embedding.bin").c_str()));
    // The limit is reset right after the call, before any check can stop the test.
    qel::limit_thread_starts(-1);
    // Exactly one refusal line, whether three loaders were already running or none.
    EXPECT_EQ(logs.count("load weights: failed to start a thread"), 1) << logs.dump();
    // The loaders that did start are joined before the load returns, leaving the list empty.
    EXPECT_TRUE(ctx->loader_threads.empty());
    EXPECT_EQ(kperfd::held(), 0);
    ctx.reset();
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
}

}  // namespace
