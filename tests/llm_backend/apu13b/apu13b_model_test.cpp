// One model of the 13B pair on the NPU simulator: chunked prefill and decode against the independent
// reference, the rows handed out, the cache limit, graph lifetimes, buffers and the load failures.
#include <gtest/gtest.h>

#include <memory>

#include "llm_backend/apu/apu_13b_model.h"
#include "llm_backend/common/llm_params_record.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu13b/apu13b_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using apu13btest::SpecModel;

// Every token id drawn below is reduced modulo this vocabulary, so ids stay in 0..299.
constexpr int kVocab = 300;
constexpr float kScale = 0.0012030441f;

// The target's layout: two parts.
const SpecModel& model() {
  // The static is built once per process, so every test shares the same two-part target files
  // written with seed 3.
  static const SpecModel m = apu13btest::write_spec_model(
      npufixture::fixture_dir("target"), apu13btest::small_config(kVocab, 2, kScale, 3),
      qel::target_model_constants(), "/7b_embedding.bin");
  return m;
}

// Keeps everything before the last '/', for example "x/target/7b_embedding.bin" gives "x/target".
std::string dir_of(const SpecModel& m) { return m.files.embedding.substr(0, m.files.embedding.rfind('/')); }

std::unique_ptr<qel::apu_spec_model_context> preset(const SpecModel& m) {
  std::unique_ptr<qel::apu_spec_model_context> ctx(new qel::apu_spec_model_context);
  // The two names appear as prefixes in the logged failures that LoadFailuresNameTheirCause
  // checks.
  qel::preset_spec_model(ctx.get(), m.constants, "mtk_apu_load_target_model", "mtk_apu_model_eval_target", 100,
                         dir_of(m));
  return ctx;
}

// Loads the model; null on failure.
std::unique_ptr<qel::apu_spec_model_context> load(const SpecModel& m) {
  auto ctx = preset(m);
  // Any nonzero load result becomes a null context, which the callers stop on with ASSERT_TRUE.
  if (qel::load_spec_model(ctx.get(), qel::kApuNpuLibraryPath, m.files.embedding.c_str()) != 0) return nullptr;
  return ctx;
}

std::vector<int> some_tokens(int n, int seed) {
  std::vector<int> t;
  // Deterministic ids: n 3, seed 1 gives (0+5+3)%300 = 8, then 25, then 42.
  for (int i = 0; i < n; ++i) t.push_back((i * 17 + seed * 5 + 3) % kVocab);
  return t;
}

std::vector<uint16_t> expected_row(const std::vector<std::vector<int16_t>>& rows, size_t position) {
  return apu13btest::expected_logits(rows.at(position), kScale);
}

std::vector<uint16_t> expected_last(const npufixture::ApuReference& ref, const std::vector<int>& tokens) {
  return apu13btest::expected_logits(ref.last_logits(tokens), kScale);
}

class SpecModelTest : public ::testing::Test {
 protected:
  // Counters, errors and live handles start from zero in every test.
  void SetUp() override { npu_sim::reset(); }
  // Room for exactly one row of logits.
  std::vector<qel::half> row_ = std::vector<qel::half>(kVocab);
};

TEST_F(SpecModelTest, PrefillAndDecodeEqualTheReference) {
  const SpecModel& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  // hd 8 gives 16 bytes per position.
  const int P = m.cfg.hd * 2;  // bytes of one cached position
  // Lengths around the 32-token chunk. (n + 31) / 32 passes give 1, 1, 1, 2, 2, 3 for these six.
  for (int n : {1, 31, 32, 33, 64, 70}) {
    SCOPED_TRACE("prompt of " + std::to_string(n));
    // The reset sits inside the loop, so the execution counts below cover this prompt only.
    npu_sim::reset();
    auto ctx = load(m);
    ASSERT_TRUE(ctx);
    std::vector<int> tokens = some_tokens(n, n);
    // The last flag true asks for the last row only, which fits into row_.
    ASSERT_EQ(qel::eval_spec_model(ctx.get(), tokens, {1, n}, row_.data(), true), 0);
    // 33 tokens: the logits are row 0 of the one-token partial chunk.
    EXPECT_EQ(apu13btest::bits_of(row_.data(), kVocab), expected_last(ref, tokens));
    // One pass per chunk, the partial one included, through both parts.
    for (int p = 0; p < 2; ++p) EXPECT_EQ(npu_sim::counters(m.files.prompt_graphs[p]).executions, (n + 31) / 32);
    // The first pass lands at the end of the view; every later one slides it.
    EXPECT_EQ(ctx->kv_offset, std::max(0, n - 32) * P);
    // Each decode step feeds one token and is checked against the reference over the whole
    // history.
    for (int step = 0; step < 3; ++step) {
      tokens.push_back((step * 11 + n) % kVocab);
      ASSERT_EQ(qel::eval_spec_model(ctx.get(), {tokens.back()}, {1, 1}, row_.data(), true), 0);
      EXPECT_EQ(apu13btest::bits_of(row_.data(), kVocab), expected_last(ref, tokens))
          << "step " << step;
    }
    EXPECT_EQ(ctx->cached, n + 3);
    // For n 1 the offset becomes 3 × 16 = 48, since each decode step slides the view by one
    // position.
    EXPECT_EQ(ctx->kv_offset, (std::max(0, n - 32) + 3) * P);
  }
  // gtest evaluates the streamed message only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
}

TEST_F(SpecModelTest, AllRowsOfTheLastPassInOrder) {
  const SpecModel& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  struct Case {
    int n;
    int rows;  // rows handed out: those of the last pass
  };
  // 64 and 32 end on a full chunk. 40 is split as 32 + 8, so its last pass hands out 8 rows.
  for (const Case& c : {Case{64, 32}, Case{32, 32}, Case{40, 8}}) {
    SCOPED_TRACE("prompt of " + std::to_string(c.n));
    auto ctx = load(m);
    ASSERT_TRUE(ctx);
    const std::vector<int> tokens = some_tokens(c.n, 2);
    // The buffer is zeroed first so that rows past the last pass can be shown to stay untouched.
    std::vector<qel::half> out(static_cast<size_t>(32) * kVocab, static_cast<qel::half>(0.0f));
    // The flag false asks for every row of the last pass.
    ASSERT_EQ(qel::eval_spec_model(ctx.get(), tokens, {1, c.n}, out.data(), false), 0);
    const auto rows = ref.logits(tokens);
    // Row j is position n - rows + j: for n 40, row 0 is position 32.
    for (int j = 0; j < c.rows; ++j)
      EXPECT_EQ(apu13btest::bits_of(out.data() + j * kVocab, kVocab), expected_row(rows, c.n - c.rows + j))
          << "row " << j;
    // The zero bits prove nothing was written past the last pass's rows.
    for (int j = c.rows; j < 32; ++j)
      EXPECT_EQ(apu13btest::bits_of(out.data() + j * kVocab, kVocab), std::vector<uint16_t>(kVocab, 0));
  }
}

TEST_F(SpecModelTest, LaterListIsDecodedTokenByToken) {
  const SpecModel& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  std::vector<int> tokens = some_tokens(9, 1);
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), tokens, {1, 9}, row_.data(), true), 0);
  const std::vector<int> second = some_tokens(5, 4);
  tokens.insert(tokens.end(), second.begin(), second.end());
  std::vector<qel::half> out(static_cast<size_t>(5) * kVocab);
  // A list given after the prefill is run through the decode graph once per token, filling one row
  // each.
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), second, {1, 5}, out.data(), false), 0);
  const auto rows = ref.logits(tokens);
  for (int j = 0; j < 5; ++j)
    EXPECT_EQ(apu13btest::bits_of(out.data() + j * kVocab, kVocab), expected_row(rows, 9 + j)) << "row " << j;
  EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[1]).executions, 5);
  // 9 prefilled plus 5 decoded.
  EXPECT_EQ(ctx->cached, 14);
}

TEST_F(SpecModelTest, CacheOverflowFailsUntilRewound) {
  const SpecModel& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  // A 1024-position cache may be exactly full.
  const std::vector<int> full = some_tokens(1024, 1);
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), full, {1, 1024}, row_.data(), true), 0);
  EXPECT_EQ(apu13btest::bits_of(row_.data(), kVocab), expected_last(ref, full));
  {
    nolktest::LogCapture logs;
    // 1025 is the 1024 cached positions plus the one new token. The return code for this is 4.
    EXPECT_EQ(qel::eval_spec_model(ctx.get(), {5}, {1, 1}, row_.data(), true), 4);
    EXPECT_TRUE(logs.contains("promot token num: 1025 is larger than max cache size: 1024, ")) << logs.dump();
  }
  // The count stays raised, so even one more token fails.
  EXPECT_EQ(qel::eval_spec_model(ctx.get(), {5}, {1, 1}, row_.data(), true), 4);
  // Both refused tokens were still counted: 1024 + 1 + 1.
  EXPECT_EQ(ctx->cached, 1026);
  // The rewind clears the count, so a fresh prefill fits again.
  qel::rewind_spec_model(ctx.get(), true);
  const std::vector<int> tokens = some_tokens(3, 7);
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), tokens, {1, 3}, row_.data(), true), 0);
  EXPECT_EQ(apu13btest::bits_of(row_.data(), kVocab), expected_last(ref, tokens));
}

TEST_F(SpecModelTest, GraphsLoadLazilyAndPromptGraphsLiveOnlyForThePrefill) {
  const SpecModel& m = model();
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  for (int p = 0; p < 2; ++p) {
    // Loading brings in the prompt graphs only; the decode graphs wait for the first decode step.
    EXPECT_EQ(npu_sim::counters(m.files.prompt_graphs[p]).loads, 1);
    EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[p]).loads, 0);
  }
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), some_tokens(12, 3), {1, 12}, row_.data(), true), 0);
  // Once the prefill is done the prompt graphs are released and the decode graphs are not yet
  // loaded.
  EXPECT_EQ(npu_sim::live_handles(), 0);
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), {4}, {1, 1}, row_.data(), true), 0);
  // The first decode loads one decode graph for each of the two parts.
  EXPECT_EQ(npu_sim::live_handles(), 2);
  // A rewind releases the decode graphs; the next prefill loads the prompt graphs again.
  qel::rewind_spec_model(ctx.get(), true);
  EXPECT_EQ(npu_sim::live_handles(), 0);
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), some_tokens(3, 3), {1, 3}, row_.data(), true), 0);
  for (int p = 0; p < 2; ++p) {
    const npu_sim::GraphCounters prompt = npu_sim::counters(m.files.prompt_graphs[p]);
    // One load at start and one for the prefill after the rewind, each released after its prefill.
    EXPECT_EQ(prompt.loads, 2);
    EXPECT_EQ(prompt.deinits, 2);
    // The single release comes from the rewind.
    EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[p]).deinits, 1);
  }
  // Destroying the context leaves no simulator handle behind.
  ctx.reset();
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(SpecModelTest, EveryBufferIsUncachedAndSizedFromTheConstants) {
  const SpecModel& m = model();
  auto a = load(m);
  // Both contexts are live at once, which shows that buffers and allocators are not shared.
  auto b = load(m);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->allocator->handle(), b->allocator->handle());  // each model has its own
  // These are the chunk, hidden size, head dim, cache length and head count of the small config.
  const uint64_t T = 32, E = 32, W = 8, L = 1024, H = 2, V = kVocab;
  struct Want {
    const char* what;
    const qel::DmaBuffer* buffer;
    uint64_t size;
  };
  // For example the prompt mask is 32 × 1056 × 2 = 67584 bytes and each K cache is 3 × 8 × 1024 ×
  // 2 = 49152. The decode mask stays at 2064 bytes, the same as at the real geometry.
  const Want wants[] = {
      {"prompt input", a->prompt_input.get(), T * E * 2},
      {"prompt rope", a->prompt_rope.get(), T * W * 4},
      {"prompt mask", a->prompt_mask.get(), T * (T + L) * 2},
      {"prompt hidden", a->prompt_hidden.get(), E * T * 2},
      {"prompt logits", a->prompt_logits.get(), T * V * 2},
      {"decode input", a->decode_input.get(), E * 2},
      {"decode rope", a->decode_rope.get(), W * 4},
      {"decode mask", a->decode_mask.get(), 2064},
      {"decode logits", a->decode_logits.get(), V * 2},
      {"decode hidden", a->decode_hidden.get(), E * 2},
      {"K cache", a->part[1].k_cache[0].get(), (H + 1) * W * L * 2},
      {"V cache", a->part[0].v_cache[0].get(), (H + 1) * W * L * 2},
      {"new K rows", a->part[0].k_new[0].get(), H * T * W * 2},
      {"new V rows", a->part[1].v_new[0].get(), H * T * W * 2},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.what);
    npu_sim::HeapBuffer heap;
    // Each buffer is looked up in the simulator by its file descriptor to read its heap and size.
    ASSERT_TRUE(npu_sim::heap_buffer(w.buffer->fd(), &heap));
    EXPECT_EQ(heap.heap, "mtk_mm-uncached");
    EXPECT_EQ(heap.size, w.size);
  }
  npu_sim::HeapBuffer weights;
  ASSERT_TRUE(npu_sim::heap_buffer(a->part[1].shared_weights->fd(), &weights));
  // The shared weights buffer is sized to the weights file, not from the constants.
  EXPECT_EQ(weights.size, npufixture::read_file(m.files.weights[1]).size());
  // 2048 × 8 × 2 = 32768 bytes.
  EXPECT_EQ(a->rope_table.size(), 2048u * W * 2);
}

TEST_F(SpecModelTest, LoadFailuresNameTheirCause) {
  const SpecModel& m = model();
  const std::string dir = dir_of(m);
  const std::string short_embedding = npufixture::fixture_dir("short") + "/7b_embedding.bin";
  // The first 1000 bytes keep the file openable but too short to read in full.
  npufixture::write_file(short_embedding, npufixture::read_file(m.files.embedding).substr(0, 1000));
  struct Case {
    const char* what;
    const char* op;  // simulator operation made to fail
    std::string embedding;
    const char* weights;  // second part's weights name
    std::string message;
  };
  const Case cases[] = {
      {"no embedding", "", dir + "/none.bin", nullptr, "open embedding bin file failed."},
      {"short embedding", "", short_embedding, nullptr, "read embedding file failed."},
      {"no weights", "", m.files.embedding, "/none.bin", "open weights file [" + dir + "/none.bin] file failed."},
      {"env", "env", m.files.embedding, nullptr, "mtk_apu_load_target_model: nolk_env_init failed."},
      {"graph", "load", m.files.embedding, nullptr, "mtk_apu_load_target_model: nolk_load_model_internal failed"},
      {"allocator", "allocator", m.files.embedding, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    npu_sim::reset();
    // An empty op leaves the simulator alone; the missing or short file causes the failure
    // instead.
    if (*c.op) npu_sim::fail_next(c.op, 1, 7);
    qel::apu_spec_model_constants constants = m.constants;
    // Only the "no weights" case points the second part at a file that does not exist.
    if (c.weights) constants.shared_weights[1] = c.weights;
    qel::apu_spec_model_context ctx;
    qel::preset_spec_model(&ctx, constants, "mtk_apu_load_target_model", "mtk_apu_model_eval_target", 100, dir);
    nolktest::LogCapture logs;
    // Every cause gives the same return code 1; only the log tells them apart.
    EXPECT_EQ(qel::load_spec_model(&ctx, qel::kApuNpuLibraryPath, c.embedding.c_str()), 1);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
  }
  // No failed load leaves a simulator handle open.
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(SpecModelTest, RunFailuresAndBadTokensReturnFour) {
  const SpecModel& m = model();
  const npufixture::ApuReference ref(m.files, m.cfg);
  auto ctx = load(m);
  ASSERT_TRUE(ctx);
  {
    nolktest::LogCapture logs;
    npu_sim::fail_next("exec", 1, 3);
    // An execution failure in a 40-token prefill returns 4.
    EXPECT_EQ(qel::eval_spec_model(ctx.get(), some_tokens(40, 1), {1, 40}, row_.data(), true), 4);
    EXPECT_TRUE(logs.contains("mtk_apu_model_eval_target: nolk_model_32t0_eval_internal failed")) << logs.dump();
  }
  // A failed prefill leaves nothing usable: the next evaluation prefills afresh.
  EXPECT_EQ(ctx->cached, 0);
  std::vector<int> tokens = some_tokens(5, 2);
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), tokens, {1, 5}, row_.data(), true), 0);
  EXPECT_EQ(apu13btest::bits_of(row_.data(), kVocab), expected_last(ref, tokens));
  // kVocab and -1 fall outside 0..299 and are refused with 4.
  EXPECT_EQ(qel::eval_spec_model(ctx.get(), {kVocab}, {1, 1}, row_.data(), true), 4);
  EXPECT_EQ(qel::eval_spec_model(ctx.get(), {-1}, {1, 1}, row_.data(), true), 4);
  // A shape of 3 tokens over a list of 2 is refused the same way.
  EXPECT_EQ(qel::eval_spec_model(ctx.get(), {1, 2}, {1, 3}, row_.data(), true), 4);  // shape beyond the list
  // Refused tokens, unlike the overflowing ones above, leave the count at 5.
  EXPECT_EQ(ctx->cached, 5);
  {
    nolktest::LogCapture logs;
    npu_sim::fail_next("load", 1, 3);
    // A failed decode-graph load returns 1, not the 4 of a failed run.
    EXPECT_EQ(qel::eval_spec_model(ctx.get(), {7}, {1, 1}, row_.data(), true), 1);
    EXPECT_TRUE(logs.contains("mtk_apu_model_eval_target: nolk_load_model_internal failed")) << logs.dump();
  }
  tokens.push_back(7);
  // The retry decodes the same token and matches the reference, so the failed load changed no
  // state.
  ASSERT_EQ(qel::eval_spec_model(ctx.get(), {7}, {1, 1}, row_.data(), true), 0);
  EXPECT_EQ(apu13btest::bits_of(row_.data(), kVocab), expected_last(ref, tokens));
}

}  // namespace
