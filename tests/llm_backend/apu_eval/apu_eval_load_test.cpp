// Loading of the plain strategy on the simulator: every buffer on its heap with its size, the weights
// read whole by the loaders, scrambled decode graphs, the overture checks, refused configurations and
// the destructor after the context is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "llm_backend/apu/apu_3b_eval_factory.h"
#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/descramble_seed.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using apuevaltest::EvalModel;
using apuevaltest::EvalTest;

// Opens the strategy's buffers to the test.
struct ProbeEval : qel::APUEval {
  using APUEval::decode_io_;
  using APUEval::k_caches_;
  using APUEval::k_outputs_;
  using APUEval::prompt_io_;
  using APUEval::shared_weights_;
  using APUEval::v_caches_;
  using APUEval::v_outputs_;
};

// Owns one context and one probed strategy. The destructor destroys the strategy before it frees
// the context, and `result` stays -1 until `load` stores what `load_model` returned.
struct Loaded {
  std::unique_ptr<qel::apu_llm_context_3b> ctx;
  std::unique_ptr<ProbeEval> eval;
  int result = -1;
  ~Loaded() {
    eval.reset();
    apuevaltest::free_context(&ctx);
  }
};

// Builds a fresh context and strategy from the model, binds them with `init`, then loads with the
// variant name. In these tests 0 means loaded and 1 means refused.
void load(const EvalModel& m, Loaded* out) {
  out->ctx = apuevaltest::new_context(m);
  out->eval = std::make_unique<ProbeEval>();
  out->eval->init(out->ctx.get(), &m.params);
  out->result = out->eval->load_model("variant");
}

// Heap and size of a strategy buffer, as the simulator's heap registry recorded them.
std::string heap_of(const qel::EvalBuffer& b) {
  if (!b) return "<none>";
  npu_sim::HeapBuffer hb;
  if (!npu_sim::heap_buffer(b->fd(), &hb)) return "<unknown>";
  return hb.heap + ":" + std::to_string(hb.size);
}

// Inputs are expected on the uncached heap and outputs (logits, cache outputs) on the cached heap.
// For example, the prompt embedding is tp*E*2 = 8*32*2 = 512 bytes and the prompt mask is
// tp*(ML+tp)*2 = 8*72*2 = 1152 bytes.
TEST_F(EvalTest, LoadingAllocatesEveryBufferOnItsHeap) {
  // E 32, H 2, hd 8, ML 64, tp 8, V 64, two-byte elements.
  const int tp = 8, E = 32, hd = 8, ML = 64, V = 64, H = 2;
  // Both rotary layouts are covered. The simulator is reset each time, so the live-handle count at
  // the end belongs to this load alone.
  for (int rope_inputs : {1, 2}) {
    SCOPED_TRACE("rope inputs " + std::to_string(rope_inputs));
    npu_sim::reset();
    const EvalModel m = apuevaltest::write_model("heaps" + std::to_string(rope_inputs),
                                                 apuevaltest::small_config(2, rope_inputs));
    Loaded l;
    load(m, &l);
    ASSERT_EQ(l.result, 0);
    const ProbeEval& e = *l.eval;
    const std::string un = "mtk_mm-uncached:", cached = "mtk_mm:";
    // With one rotary input, cos and sin share one buffer of 2*8*8*2 = 256 bytes. With two, `rope`
    // and `rope_sin` each hold 8*8*2 = 128 bytes. Decode uses one row, so 32 or 16 bytes.
    const int rope_bytes = rope_inputs == 1 ? 2 * hd * tp * 2 : hd * tp * 2;
    const int decode_rope = rope_inputs == 1 ? 2 * hd * 2 : hd * 2;
    // The expected weights buffer size is the file's exact byte count, with no rounding.
    const std::string weights_size = std::to_string(npufixture::read_file(m.files.weights[0]).size());
    const std::pair<const qel::EvalBuffer*, std::string> expected[] = {
        {&e.shared_weights_[0], un + weights_size},
        {&e.prompt_io_.embedding, un + std::to_string(tp * E * 2)},
        {&e.prompt_io_.rope, un + std::to_string(rope_bytes)},
        {&e.prompt_io_.rope_sin, rope_inputs == 1 ? "<none>" : un + std::to_string(rope_bytes)},
        {&e.prompt_io_.mask, un + std::to_string(tp * (ML + tp) * 2)},
        {&e.prompt_io_.logits, cached + std::to_string(tp * V * 2)},
        {&e.decode_io_.embedding, un + std::to_string(E * 2)},
        {&e.decode_io_.rope, un + std::to_string(decode_rope)},
        {&e.decode_io_.rope_sin, rope_inputs == 1 ? "<none>" : un + std::to_string(decode_rope)},
        {&e.decode_io_.mask, un + std::to_string(m.params.mask_len)},
        {&e.decode_io_.logits, cached + std::to_string(V * 2)},
    };
    // Checks every listed buffer, so one wrong heap or size does not hide the others.
    for (const auto& x : expected) EXPECT_EQ(heap_of(*x.first), x.second);
    // Two cache entries are expected, and the loop below checks both indices of all four lists.
    ASSERT_EQ(e.k_caches_.size(), 2u);
    for (int l2 = 0; l2 < 2; ++l2) {
      for (const qel::EvalBufferList* list : {&e.k_caches_, &e.v_caches_})
        EXPECT_EQ(heap_of((*list)[l2]), un + std::to_string((H + 1) * hd * ML * 2));
      for (const qel::EvalBufferList* list : {&e.k_outputs_, &e.v_outputs_})
        EXPECT_EQ(heap_of((*list)[l2]), cached + std::to_string(H * tp * hd * 2));
    }
    // The weights file (of odd size) arrives whole from the two loaders.
    const std::string weights = npufixture::read_file(m.files.weights[0]);
    // Guards the test's premise: with an even size the trailing single byte would go unchecked.
    ASSERT_EQ(weights.size() % 2, 1u);
    // Compares byte for byte, so a truncated or reordered read fails here even when the size above
    // matched.
    EXPECT_EQ(std::memcmp(e.shared_weights_[0]->data(), weights.data(), weights.size()), 0);
    EXPECT_GT(l.ctx->t_load_us, 0);
    EXPECT_TRUE(l.ctx->prefill_pending);
    // After a successful load, exactly two simulator handles stay open, the same count
    // `load_model_graph` leaves in the test further down.
    EXPECT_EQ(npu_sim::live_handles(), 2);
  }
}

// The decode mask buffer follows `mask_len` when it is larger than one mask row, rather than the
// row size.
TEST_F(EvalTest, OneRowDecodeMaskIsMaskLenBytes) {
  EvalModel m = apuevaltest::write_model("masklen", apuevaltest::small_config(1, 1));
  // One row is (64+1)*2 = 130 bytes, so this asks for 192 bytes.
  m.params.mask_len = (m.cfg.ML + 1) * 2 + 62;
  Loaded l;
  load(m, &l);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(heap_of(l.eval->decode_io_.mask), "mtk_mm-uncached:" + std::to_string(m.params.mask_len));
}

TEST_F(EvalTest, EncoderDecodeGraphsAreDescrambled) {
  EvalModel m = apuevaltest::write_model("encoder_dir", apuevaltest::small_config(2, 1));
  // The decode graph stored scrambled under a name with "encoder"; the prompt graph keeps a plain file
  // in a folder whose name also contains it.
  std::string bytes = npufixture::read_file(m.files.decode_graphs[0]);
  // Runs the descramble routine over the plain graph to produce the stored bytes the loader has to
  // undo.
  qel::descrambleModelGraph(&bytes[0], bytes.size(), qel::kDescrambleSeed);
  m.params.decode_models[0] = m.dir + "/decode_encoder_0.dla";
  npufixture::write_file(m.params.decode_models[0], bytes);
  Loaded l;
  load(m, &l);
  ASSERT_EQ(l.result, 0);
  // The decode graph is loaded once from memory ("<buffer>") and never from its path. The prompt
  // graph, whose folder name also contains "encoder", is still loaded from its file.
  EXPECT_EQ(npu_sim::counters("<buffer>").loads, 1);
  EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).loads, 1);
  EXPECT_EQ(npu_sim::counters(m.params.decode_models[0]).loads, 0);
}

// Each case breaks one file or parameter of a model that otherwise loads. It then expects a
// refusal, the case's own log line and the wrapper's log line.
TEST_F(EvalTest, RefusedConfigurationsAndFiles) {
  struct Case {
    const char* name;
    std::function<void(EvalModel&)> change;
    std::string message;
  };
  // For the mask case, (64+1)*2-2 = 128 bytes is below the 130-byte row. For the sizes case, a
  // cache of (2+1)*8*2^28*2 bytes is 3*2^32, which is past 32 bits.
  const Case cases[] = {
      {"missing weights", [](EvalModel& m) { m.params.share_weights_bins[0] = m.dir + "/none.bin"; },
       "weights file0 open failed."},
      {"missing embedding", [](EvalModel& m) { m.params.embedding_bin = m.dir + "/none.bin"; },
       "open embedding bin file failed "},
      {"short embedding",
       [](EvalModel& m) {
         std::string e = npufixture::read_file(m.files.embedding);
         m.params.embedding_bin = m.dir + "/short_embedding.bin";
         // Drops the last two bytes, one two-byte element, so the embedding read comes up short.
         npufixture::write_file(m.params.embedding_bin, e.substr(0, e.size() - 2));
       },
       "read embedding file failed : "},
      {"missing overture", [](EvalModel& m) { m.params.overture_bin = m.dir + "/none.bin"; }, "File does not exist.\n"},
      {"short overture",
       [](EvalModel& m) {
         std::string o = npufixture::read_file(m.params.overture_bin);
         m.params.overture_bin = m.dir + "/short_overture.bin";
         // One byte short, so the file exists but the full read fails.
         npufixture::write_file(m.params.overture_bin, o.substr(0, o.size() - 1));
       },
       "read overture file failed : "},
      {"8-bit activations",
       [](EvalModel& m) {
         // A data type of 3 with one-byte elements is outside the supported set and is refused
         // before any buffer is sized.
         m.params.data_type = 3;
         m.params.data_type_size = 1;
       },
       "inner_load_model: unsupported data type 3 of 1 bytes"},
      {"decode mask too small", [](EvalModel& m) { m.params.mask_len = (m.cfg.ML + 1) * 2 - 2; },
       "inner_load_model: mask_len 128 is smaller than one mask row of 130 bytes"},
      {"sizes past 32 bits", [](EvalModel& m) { m.params.max_cache_len = 1 << 28; },
       "inner_load_model: model sizes out of range"},
      {"missing decode graph", [](EvalModel& m) { m.params.decode_models[0] = m.dir + "/none.dla"; },
       "load_model_graph: nolk_npu_load_model_internal model1t_0 failed"},
      {"missing prompt graph", [](EvalModel& m) { m.params.prompt_models[0] = m.dir + "/none.dla"; },
       "load_model_graph: nolk_npu_load_model_internal model32t_0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    npu_sim::reset();
    // This model is written with an overture so the overture cases reach its checks.
    EvalModel m = apuevaltest::write_model("refused", apuevaltest::small_config(2, 1), {5, 6, 7});
    c.change(m);
    nolktest::LogCapture log;
    Loaded l;
    load(m, &l);
    // Every refusal returns 1.
    EXPECT_EQ(l.result, 1);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_TRUE(log.contains("load_model: inner_load_model failed, ret = 1")) << log.dump();
    // Destroys only the strategy, leaving the context in `l`. Whatever a failed load opened must
    // be closed by then.
    l.eval.reset();
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
}

// A null path returns 1 and opens nothing.
TEST_F(EvalTest, LoadModelGraphNeedsAPath) {
  const EvalModel m = apuevaltest::write_model("nullpath", apuevaltest::small_config(2, 1));
  auto ctx = apuevaltest::new_context(m);
  auto eval = apuevaltest::new_eval(ctx.get(), m);
  nolktest::LogCapture log;
  EXPECT_EQ(eval->load_model_graph(nullptr, "variant"), 1);
  EXPECT_TRUE(log.contains("load_model_graph: load_model_graph model_path is nullptr"));
  EXPECT_EQ(npu_sim::live_handles(), 0);
  // Loading again replaces the graphs instead of leaking them.
  ASSERT_EQ(eval->load_model_graph(m.dir.c_str(), ""), 0);
  // A second successful load must leave the same two handles as one load, not four.
  ASSERT_EQ(eval->load_model_graph(m.dir.c_str(), ""), 0);
  EXPECT_EQ(npu_sim::live_handles(), 2);
  eval.reset();
  apuevaltest::free_context(&ctx);
}

// Frees the context first and the strategy second, as the backend's release does.
TEST_F(EvalTest, DestructorRunsAfterTheContextIsGone) {
  const EvalModel m = apuevaltest::write_model("after_context", apuevaltest::small_config(1, 2), {9, 10});
  auto ctx = apuevaltest::new_context(m);
  auto eval = apuevaltest::new_eval(ctx.get(), m);
  ASSERT_EQ(eval->load_model("variant"), 0);
  apuevaltest::free_context(&ctx);  // as the backend's release does
  nolktest::LogCapture log;
  eval.reset();
  // The destructor still completes and logs success, closes every handle and deinitializes the
  // prompt graph exactly once.
  EXPECT_TRUE(log.contains("~APUEval() success"));
  EXPECT_EQ(npu_sim::live_handles(), 0);
  EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).deinits, 1);
}

TEST_F(EvalTest, TheFactoryMakesThePlainStrategy) {
  // The factory's `Plain` kind must produce an `APUEval` behind the base pointer.
  std::unique_ptr<qel::APUBaseEval> made(qel::new_apu_eval(qel::APUEvalKind::Plain));
  EXPECT_NE(dynamic_cast<qel::APUEval*>(made.get()), nullptr);
}

}  // namespace
