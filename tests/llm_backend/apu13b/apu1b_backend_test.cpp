// The abstract 1B backend through a test-only subclass that supplies its pure operations, on simulator
// graphs that write scripted fp16 logits only (the 1B graphs' cache handling is not modelled): loading,
// buffers, the eval bookkeeping, its codes, timing and reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "llm_backend/apu/apu_1b_backend.h"
#include "llm_backend/common/llm_params_record.h"
#include "npu_sim/formats.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"
#include "zelk_tokenizer.h"

namespace {

static_assert(std::is_abstract<qel::APUBackend1B>::value, "only a derived class supplies the pure operations");

constexpr int kBytes1b = 4;  // id of byte b is kBytes1b + b
constexpr int kHidden = 32;
constexpr int kVocab1b = 50004;

class TestBackend1B : public qel::APUBackend1B {
 public:
  int llm_inquery() override { return inquery_; }
  void llm_interrupt() override { interrupt_ = true; }
  void llm_continue() override { interrupt_ = false; }
  int init_base(const qel::llm_params& params) override {
    config(params);
    return init();
  }
  int start_lora(const qel::LoRA_config&) override { return qel::LLM_SUCCESS; }
  int release_lora(const qel::LoRA_config&) override { return qel::LLM_SUCCESS; }
  int forward(std::string, bool, Callback, void*) override { return qel::LLM_SUCCESS; }
  int config_default(const char*) override { return qel::LLM_SUCCESS; }
};

// A logits-only simulator graph of `rows` rows whose row r yields script[visible columns - base].
std::string graph_bytes(int rows, const std::vector<int>& script, int base) {
  std::string list;
  for (int t : script) list += (list.empty() ? "" : ",") + std::to_string(t);
  const std::string json = "{\"io\":\"logits_only\",\"layers\":[0,1],\"rows\":" + std::to_string(rows) +
                           ",\"E\":" + std::to_string(kHidden) + ",\"H\":1,\"hd\":128,\"ML\":1024,\"V\":" +
                           std::to_string(kVocab1b) + ",\"data_type\":2,\"weights_crc\":0,\"script\":[" + list +
                           "],\"script_base\":" + std::to_string(base) + ",\"eos_id\":2}";
  const uint32_t len = static_cast<uint32_t>(json.size());
  return std::string(npu_sim::kGraphMagic, 8) + std::string(reinterpret_cast<const char*>(&len), 4) + json;
}

// <unk>, <s>, </s>, <pad> and the 256 bytes.
zelktest::VocabEntries vocab1b() { return apubackendtest::named_byte_vocab(); }

std::string write_model(const std::string& name, const std::vector<int>& script, int base) {
  const std::string dir = npufixture::fixture_dir(name);
  npufixture::write_file(dir + "/llama_1b_decoder_32t_dma.dla", graph_bytes(32, script, base));
  npufixture::write_file(dir + "/llama_1b_decoder_dma.dla", graph_bytes(1, script, base));
  // Packed rows, then one fp16 scale (0.03125) per block of 32.
  std::string embedding(static_cast<size_t>(kVocab1b) * kHidden / 2, '\x5A');
  for (int i = 0; i < kVocab1b * kHidden / 32; ++i) embedding += std::string("\x00\x28", 2);
  npufixture::write_file(dir + "/1b_embedding.bin", embedding);
  npufixture::write_file(dir + "/llama_vocab.bin", zelktest::llamaVocabBytes(vocab1b()));
  return dir;
}

qel::apu_1b_constants small_constants() {
  qel::apu_1b_constants c;
  c.hidden = kHidden;
  c.cache_bytes = 4096;
  return c;
}

qel::llm_params params_for(const std::string& dir, int n_ctx) { return apubackendtest::greedy_params(dir, n_ctx, 8); }

std::unique_ptr<TestBackend1B> start(const std::string& dir, int n_ctx = 64) {
  std::unique_ptr<TestBackend1B> b(new TestBackend1B);
  b->use_model_constants(small_constants());
  if (b->init_base(params_for(dir, n_ctx)) != 0) return nullptr;
  return b;
}

std::vector<int> tokenize_like_backend(const std::string& dir, const std::string& text) {
  return apubackendtest::tokenize_like_backend(dir + "/llama_vocab.bin", {}, text, false);
}

class Backend1bTest : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim::reset(); }
};

TEST_F(Backend1bTest, LoadsThePromptGraphAndItsFixedBuffers) {
  const std::string dir = write_model("load", {}, 0);
  auto b = start(dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_32t_dma.dla").loads, 1);
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_dma.dla").loads, 0);
  const qel::apu_llm_context_1b* ctx = b->context();
  struct Want {
    const char* what;
    const qel::DmaBuffer* buffer;
    uint64_t size;
  };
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
    ASSERT_TRUE(npu_sim::heap_buffer(w.buffer->fd(), &heap));
    EXPECT_EQ(heap.heap, "mtk_mm-uncached");
    EXPECT_EQ(heap.size, w.size);
  }
  EXPECT_EQ(qel::apu_1b_constants().cache_bytes, 268435456u);  // the loader's own, all layers in one buffer
  EXPECT_EQ(b->release(), 0);
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(Backend1bTest, EvalWrapsThePromptSamplesAndReleasesText) {
  const std::string probe = write_model("probe", {}, 0);
  const std::vector<int> prompt = tokenize_like_backend(probe, "ab");
  const int n = static_cast<int>(prompt.size()) + 2;
  const std::vector<int> script = {kBytes1b + 'h', kBytes1b + 0xC3, kBytes1b + 0xA9, 2};
  const std::string dir = write_model("eval", script, n);
  auto b = start(dir);
  ASSERT_TRUE(b);
  const std::vector<std::string> want = {"h", "", "\xC3\xA9", "[end of text]"};
  std::string out;
  for (size_t step = 0; step < want.size(); ++step) {
    ASSERT_EQ(b->eval("ab", out, step == 0, false), 0) << step;
    EXPECT_EQ(out, want[step]) << step;
    EXPECT_EQ(b->pending_tokens(), std::vector<int>{script[step]}) << step;
  }
  EXPECT_EQ(b->n_past(), n + 3);
  // Only the prefill ran the prompt graph, once; every later step is one decode run.
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_32t_dma.dla").executions, 1);
  EXPECT_EQ(npu_sim::counters(dir + "/llama_1b_decoder_dma.dla").executions, 3);
  const qel::llm_timings& t = b->context()->timing;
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
    EXPECT_EQ(b.init(), 1);
    EXPECT_TRUE(logs.contains("params ptr is null, please set config first."));
    std::string out;
    EXPECT_EQ(b.eval("x", out, true, false), 2);
  }
  {
    TestBackend1B b;
    b.use_model_constants(small_constants());
    nolktest::LogCapture logs;
    EXPECT_EQ(b.init_base(params_for(dir + "/none", 64)), 1);
    EXPECT_TRUE(logs.contains("open embedding bin file failed.")) << logs.dump();
    EXPECT_TRUE(logs.contains("failed to load model")) << logs.dump();
    EXPECT_EQ(b.context(), nullptr);
  }
  const int extra = static_cast<int>(tokenize_like_backend(dir, "a").size()) - 1;
  auto b = start(dir, 40);
  ASSERT_TRUE(b);
  std::string out;
  nolktest::LogCapture logs;
  EXPECT_EQ(b->eval(std::string(37 - extra, 'a'), out, true, false), 3);
  EXPECT_TRUE(logs.contains("input prompt length(37) exceeds ctx length(40)")) << logs.dump();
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
