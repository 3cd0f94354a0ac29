// The abstract 1B backend through a test-only subclass that supplies its pure operations, on simulator
// graphs that write scripted fp16 logits only (the 1B graphs' cache handling is not modelled): loading,
// buffers, the eval bookkeeping, its codes, timing and reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "llm_backend/apu/apu_1b_backend.h"
#include "llm_backend/common/llm_params_record.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu13b/apu1b_fixture.h"
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/support/log_capture.h"
#include "zelk_tokenizer.h"

namespace {

// The build fails if the base class ever becomes instantiable, so TestBackend1B stays the way
// these tests reach it.
static_assert(std::is_abstract<qel::APUBackend1B>::value, "only a derived class supplies the pure operations");

using apu1btest::kBytes1b;
using apu1btest::kHidden;
using apu1btest::params_for;
using apu1btest::small_constants;
using apu1btest::start;
using apu1btest::TestBackend1B;
using apu1btest::write_model;

// Uses no extra special tokens and no BOS, on the vocabulary write_model put in `dir`, so a test
// can count the prompt ids before writing the graphs that depend on that count.
std::vector<int> tokenize_like_backend(const std::string& dir, const std::string& text) {
  return apubackendtest::tokenize_like_backend(dir + "/llama_vocab.bin", {}, text, false);
}

class Backend1bTest : public ::testing::Test {
 protected:
  // Counters and live handles are reset, so the load, execution and handle counts checked below
  // belong to this test alone.
  void SetUp() override { npu_sim::reset(); }
};

TEST_F(Backend1bTest, LoadsThePromptGraphAndItsFixedBuffers) {
  const std::string dir = write_model("load", {}, 0);
  auto b = start(dir);
  ASSERT_TRUE(b);
  // Init loads the 32-row prompt graph once; the one-row decode graph is not loaded yet.
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_32t_dma.dla").loads, 1);
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_dma.dla").loads, 0);
  const qel::apu_llm_context_1b* ctx = b->context();
  struct Want {
    const char* what;
    const qel::DmaBuffer* buffer;
    uint64_t size;
  };
  // Input sizes are rows times kHidden times two bytes: 32 * 32 * 2 = 2048 for the prompt and 32 *
  // 2 = 64 for decode. K and V take small_constants().cache_bytes.
  const Want wants[] = {
      {"prompt input", ctx->prompt_input.get(), 32 * kHidden * 2},
      {"prompt rope", ctx->prompt_rope.get(), 16384},
      {"prompt mask", ctx->prompt_mask.get(), 67584},
      {"K cache", ctx->k_cache.get(), 4096},
      {"V cache", ctx->v_cache.get(), 4096},
      {"prompt logits", ctx->prompt_logits.get(), 3200256},
      {"decode input", ctx->decode_input.get(), kHidden * 2},
      {"decode rope", ctx->decode_rope.get(), 512},
      {"decode mask", ctx->decode_mask.get(), 3216},
      {"decode logits", ctx->decode_logits.get(), 100008},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.what);
    npu_sim::HeapBuffer heap;
    // The simulator finds each buffer by its fd; a missing buffer fails here, named by
    // SCOPED_TRACE.
    ASSERT_TRUE(npu_sim::heap_buffer(w.buffer->fd(), &heap));
    EXPECT_EQ(heap.heap, "mtk_mm-uncached");
    EXPECT_EQ(heap.size, w.size);
  }
  // The loader's default differs from the 4096 the tests install with use_model_constants.
  EXPECT_EQ(qel::apu_1b_constants().cache_bytes, 268435456u);  // the loader's own, all layers in one buffer
  EXPECT_EQ(b->release(), 0);
  // Release must leave no simulator handle open.
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(Backend1bTest, EvalWrapsThePromptSamplesAndReleasesText) {
  // The probe folder only gives the vocabulary, to learn how many ids "ab" becomes before the real
  // graphs are scripted.
  const std::string probe = write_model("probe", {}, 0);
  const std::vector<int> prompt = tokenize_like_backend(probe, "ab");
  // The backend wraps the prompt in two more tokens, so n columns are visible after prefill and
  // the first answer is script[n - n] = script[0].
  const int n = static_cast<int>(prompt.size()) + 2;
  // The byte 'h', the two bytes of UTF-8 "é" over two steps, then id 2, the graphs' end token.
  const std::vector<int> script = {kBytes1b + 'h', kBytes1b + 0xC3, kBytes1b + 0xA9, 2};
  const std::string dir = write_model("eval", script, n);
  auto b = start(dir);
  ASSERT_TRUE(b);
  // The lone lead byte 0xC3 yields no text until 0xA9 completes the character.
  const std::vector<std::string> want = {"h", "", "\xC3\xA9", "[end of text]"};
  std::string out;
  for (size_t step = 0; step < want.size(); ++step) {
    // Only step 0 is a first call and prefills; each later call decodes one token.
    ASSERT_EQ(b->eval("ab", out, step == 0, false), 0) << step;
    EXPECT_EQ(out, want[step]) << step;
    EXPECT_EQ(b->pending_tokens(), std::vector<int>{script[step]}) << step;
  }
  // The n prompt positions plus the three tokens fed back ('h', 0xC3, 0xA9); the end token is
  // sampled but not evaluated.
  EXPECT_EQ(b->n_past(), n + 3);
  // Only the prefill ran the prompt graph, once; every later step is one decode run.
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_32t_dma.dla").executions, 1);
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_dma.dla").executions, 3);
  const qel::llm_timings& t = b->context()->timing;
  // Each of the four evals samples once, but only the three decode runs count as eval runs.
  EXPECT_EQ(t.sample_runs, 4);
  EXPECT_EQ(t.eval_runs, 3);
  EXPECT_EQ(t.prompt_tokens, n);
  testing::internal::CaptureStdout();
  EXPECT_EQ(b->print_timing(), 0);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("      sample time = "), std::string::npos) << report;
  EXPECT_NE(report.find("/     4 runs"), std::string::npos) << report;

  // A reset prefills the next prompt afresh and releases the decode graph.
  EXPECT_EQ(b->llm_reset(), 0);
  // The reset zeroes the timings, and the next first call loads the prompt graph again and
  // restarts the script at 'h'.
  EXPECT_EQ(b->context()->timing.sample_runs, 0);
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_dma.dla").deinits, 1);
  ASSERT_EQ(b->eval("ab", out, true, false), 0);
  EXPECT_EQ(out, "h");
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_32t_dma.dla").loads, 2);
}

TEST_F(Backend1bTest, FailuresReportTheirCodes) {
  const std::string dir = write_model("codes", {}, 0);
  {
    TestBackend1B b;
    nolktest::LogCapture logs;
    // Without config, init returns 1, and eval before a successful init returns 2.
    EXPECT_EQ(b.init(), 1);
    EXPECT_TRUE(logs.contains("params ptr is null, please set config first."));
    std::string out;
    EXPECT_EQ(b.eval("x", out, true, false), 2);
  }
  {
    TestBackend1B b;
    b.use_model_constants(small_constants());
    nolktest::LogCapture logs;
    // A folder with no files fails at the embedding file, and no context is kept.
    EXPECT_EQ(b.init_base(params_for(dir + "/none", 64)), 1);
    EXPECT_TRUE(logs.contains("open embedding bin file failed.")) << logs.dump();
    EXPECT_TRUE(logs.contains("failed to load model")) << logs.dump();
    EXPECT_EQ(b.context(), nullptr);
  }
  // The ids "a" gives beyond one, so the prompt below comes to the 37 ids the log reports.
  const int extra = static_cast<int>(tokenize_like_backend(dir, "a").size()) - 1;
  auto b = start(dir, 40);
  ASSERT_TRUE(b);
  std::string out;
  nolktest::LogCapture logs;
  EXPECT_EQ(b->eval(std::string(37 - extra, 'a'), out, true, false), 3);
  EXPECT_TRUE(logs.contains("input prompt length(37) exceeds ctx length(40)")) << logs.dump();
  // Makes a coming graph execution fail in the simulator, so the next eval returns 4.
  npu_sim::fail_next("exec", 1, 3);
  EXPECT_EQ(b->eval("a", out, true, false), 4);
  EXPECT_TRUE(logs.contains("mtk_apu_model_eval_1b: nolk_model_eval_internal failed")) << logs.dump();
  // The failed step's tokens stay pending and the prefill is tried again.
  EXPECT_EQ(b->eval("", out, false, false), 0);
  EXPECT_EQ(out, "[end of text]");  // an empty script ends at once
}

// A second init replaces the running context, its tokenizer included.
TEST_F(Backend1bTest, ASecondInitReplacesTheContext) {
  const std::string dir = write_model("reinit", {}, 0);
  auto b = start(dir);
  ASSERT_TRUE(b);
  apubackendtest::expect_reinit_replaces_the_context(*b, dir + "/llama_vocab.bin");
}

}  // namespace
