// The two-half evaluations against the simulator: a model split into two graph halves, each with its
// own weights and caches, whose logits must match the fixture kit's reference bit for bit through both
// halves. Covers the file names of the binary-configured form and its descrambled fallback, the
// performance lock around loading, chunked prompts with a remainder, an odd layer count, what a second
// prompt does in each form, and the JSON form's graph-load failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kperfd/perf_lock_record.h"
#include "llm_backend/apu/apu_3b_eval_factory.h"
#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/apu_eval_chunk2.h"
#include "llm_backend/apu/apu_eval_chunk2_json.h"
#include "llm_backend/apu/descramble_seed.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/fixture_params.h"
#include "tests/llm_backend/apu_eval_chunk/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/process_census.h"

namespace {

constexpr int kTp = 8;

npufixture::ApuModelConfig two_half_model(int data_type = 2) {
  npufixture::ApuModelConfig c;
  c.ML = 64;
  c.layers = 4;
  c.parts = 2;
  c.prompt_rows = kTp;
  c.decode_rows = 1;
  c.data_type = data_type;
  return c;
}

void fill_config(qel::apu_model_config& c, const npufixture::ApuModelConfig& m, int n_layer) {
  c.n_vocab_size = m.V;
  c.embedding_len = m.E;
  c.max_cache_len = m.ML;
  c.n_head = m.H;
  c.hidden_dim = m.hd;
  c.n_layer = n_layer;
  c.token_piece = m.prompt_rows;
  c.cache_data_size = 2;
  c.mask_len = (m.ML + 1) * 2;
  c.chunk_num = 2;
  c.output_scale = m.output_scale;
  c.embedding_scalei = m.embedding_scale;
}

qel::apu_eval_params json_params(const npufixture::ApuModelConfig& m, const npufixture::ApuModelFiles& f) {
  qel::apu_eval_params p = apuevaltest::fixture_params(m, f);
  p.max_rope_len = 2 * m.ML;
  p.decode_piece = 1;
  // The second half's files (the first half's come with the fixture parameters).
  p.prompt_models[1] = f.prompt_graphs[1];
  p.decode_models[1] = f.decode_graphs[1];
  p.share_weights_bins[1] = f.weights[1];
  return p;
}

std::vector<int> prompt_tokens(int n, int seed) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 11 + seed * 17 + i / 3) % 59 + 4);
  return t;
}

// Evaluates a prompt and `decodes` steps, appending every evaluated token to `sequence` and recording,
// per evaluation, the index of the token whose row it sampled and the strategy's logits.
struct Conversation {
  std::vector<int> sequence;
  std::vector<int> sampled_at;
  std::vector<std::vector<qel::half>> logits;
  int last = 0;

  int run(qel::APUEval& eval, const std::vector<int>& prompt, int decodes) {
    const qel::llm_params_record greedy = evaltest::greedy_params();
    std::vector<int> v = prompt;
    if (int rc = eval.eval_model_prefill(v, &greedy)) return rc;
    sequence.insert(sequence.end(), prompt.begin(), prompt.end());
    note(eval, v);
    for (int i = 0; i < decodes; ++i) {
      v = {last};
      if (int rc = eval.eval_model_decode(v, &greedy)) return rc;
      sequence.push_back(last);
      note(eval, v);
    }
    return 0;
  }

  void note(const qel::APUEval& eval, const std::vector<int>& sampled) {
    sampled_at.push_back(static_cast<int>(sequence.size()) - 1);
    logits.push_back(eval.logits());
    last = sampled.at(0);
  }

  // Every sampled row matches the reference over the whole sequence.
  void expect_reference(const npufixture::ApuModelFiles& files, const npufixture::ApuModelConfig& m) const {
    const std::vector<std::vector<int16_t>> rows = npufixture::ApuReference(files, m).logits(sequence);
    for (size_t k = 0; k < sampled_at.size(); ++k)
      ASSERT_TRUE(evaltest::same_row(evaltest::half_row(rows[sampled_at[k]], m.output_scale), logits[k].data()))
          << "evaluation " << k << ", token " << sampled_at[k];
  }
};

class Chunk2Test : public evaltest::EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    kperfd::reset();
  }

  // A binary-configured evaluation over a model installed for `variant`; loading is left to the test.
  void make_bin(const std::string& variant, bool scrambled, int n_layer = 4) {
    model_ = two_half_model();
    files_ = npufixture::write_apu_model(dir(), model_);
    evaltest::install_bin_files(dir(), files_, variant, scrambled);
    ctx_ = evaltest::new_context(dir(), model_.V);
    ctx_->setup.config.embedding_path = dir() + "/3b_embedding.bin";
    fill_config(ctx_->setup.config, model_, n_layer);
    bin_ = std::make_unique<qel::APUEvalChunk2>();
    bin_->init(ctx_.get(), &ctx_->setup.main_params);
  }

  void make_json(int data_type = 2) {
    model_ = two_half_model(data_type);
    files_ = npufixture::write_apu_model(dir(), model_);
    ctx_ = evaltest::new_context(dir(), model_.V);
    fill_config(ctx_->setup.config, model_, model_.layers);
    ctx_->setup.main_params = json_params(model_, files_);
    json_ = std::make_unique<qel::APUEvalChunk2JSON>();
    json_->init(ctx_.get(), &ctx_->setup.main_params);
  }

  void TearDown() override {
    // As the backend's release: the strategy goes, then the context frees the graphs it holds.
    bin_.reset();
    json_.reset();
    if (ctx_) {
      qel::free_model_graphs(*ctx_);
      qel::free_lora_buffers(*ctx_);
    }
  }

  npufixture::ApuModelConfig model_;
  npufixture::ApuModelFiles files_;
  std::unique_ptr<qel::apu_llm_context_3b> ctx_;
  std::unique_ptr<qel::APUEvalChunk2> bin_;
  std::unique_ptr<qel::APUEvalChunk2JSON> json_;
};

TEST_F(Chunk2Test, TheFactoryMakesBothTwoHalfStrategies) {
  std::unique_ptr<qel::APUBaseEval> bin(qel::new_apu_eval(qel::APUEvalKind::Chunk2Bin));
  std::unique_ptr<qel::APUBaseEval> json(qel::new_apu_eval(qel::APUEvalKind::Chunk2Json));
  EXPECT_NE(dynamic_cast<qel::APUEvalChunk2*>(bin.get()), nullptr);
  EXPECT_NE(dynamic_cast<qel::APUEvalChunk2JSON*>(json.get()), nullptr);
}

TEST_F(Chunk2Test, GraphNamesFollowTheVariant) {
  const std::string d = dir();
  const std::string plain_512 = d + "/llama_3b_decoder_512c_dma_small_0.dla";
  struct Case {
    std::string variant;
    bool plain_decode_present;
    std::array<std::string, 4> want;
  };
  const Case cases[] = {
      {"512c", true,
       {d + "/llama_3b_decoder_128t_512c_dma_small_0.dla", d + "/llama_3b_decoder_128t_512c_dma_small_1.dla", plain_512,
        d + "/llama_3b_decoder_512c_dma_small_1.dla"}},
      {"512c", false,
       {d + "/llama_3b_decoder_128t_512c_dma_small_0.dla", d + "/llama_3b_decoder_128t_512c_dma_small_1.dla",
        d + "/llama_3b_decoder_512c_dma_small_encoder_0.dla", d + "/llama_3b_decoder_512c_dma_small_1.dla"}},
      {"2048c", false,
       {d + "/llama_3b_decoder_128t_2048c_dma_small_0.dla", d + "/llama_3b_decoder_128t_2048c_dma_small_1.dla",
        d + "/llama_3b_decoder_2048c_dma_small_encoder_0.dla", d + "/llama_3b_decoder_2048c_dma_small_1.dla"}},
      {"512", true,
       {d + "/llama_3b_decoder_128t_dma_small_0.dla", d + "/llama_3b_decoder_128t_dma_small_1.dla",
        d + "/llama_3b_decoder_dma_small_0.dla", d + "/llama_3b_decoder_dma_small_1.dla"}},
  };
  for (const Case& c : cases) {
    std::remove(plain_512.c_str());
    if (c.plain_decode_present) npufixture::write_file(plain_512, "x");
    EXPECT_EQ(qel::APUEvalChunk2::graph_names(d, c.variant), c.want) << c.variant << " " << c.plain_decode_present;
  }
}

// Only the scrambled first decode half is there: it is descrambled and loaded from memory, and the
// model it holds evaluates correctly.
TEST_F(Chunk2Test, TheEncoderFallbackIsDescrambled) {
  make_bin("512c", true);
  nolktest::LogCapture log;
  ASSERT_EQ(bin_->load_model("512c"), 0) << log.dump();
  EXPECT_EQ(ctx_->graph_names[qel::kDecodeGraph0], dir() + "/llama_3b_decoder_512c_dma_small_encoder_0.dla");
  EXPECT_EQ(npu_sim::counters("<buffer>").loads, 1);
  EXPECT_EQ(ctx_->weights_names[1], dir() + "/shared_weights_3b_1.bin");
  Conversation c;
  ASSERT_EQ(c.run(*bin_, prompt_tokens(3, 1), 2), 0) << log.dump();
  c.expect_reference(files_, model_);
}

// Loading takes the performance lock and gives it back on every way out: after a load, and after a
// refused one, whose files are closed again (its buffers go with the evaluation).
TEST_F(Chunk2Test, LoadingHoldsThePerformanceLockAndGivesItBackOnEveryWayOut) {
  make_bin("2048c", false);
  ASSERT_EQ(bin_->load_model("2048c"), 0);
  const std::vector<kperfd::Acquire> acquires = kperfd::acquires();
  ASSERT_EQ(acquires.size(), 1u);
  EXPECT_EQ(acquires[0].handle_in, 0);
  EXPECT_EQ(acquires[0].duration_ms, 2000);
  EXPECT_EQ(acquires[0].list, (std::vector<int>{0x40804000, 0xFFF, 0x40804100, 0xFFF, 0x40804200, 0xFFF, 0x40800000,
                                                0xFFF, 0x40800100, 0xFFF, 0x40800200, 0xFFF}));
  EXPECT_EQ(kperfd::releases(), std::vector<int>{acquires[0].handle_out});
  EXPECT_EQ(kperfd::held(), 0);

  const struct {
    const char* missing;  // the file the refused load does not find
    const char* line;
  } cases[] = {
      {"llama_3b_decoder_128t_2048c_dma_small_1.dla", "load_model: nolk_load_model_internal failed"},
      {"shared_weights_3b_1.bin", "weights file0 open failed."},
      {"3b_embedding.bin", "open embedding bin file failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    TearDown();
    make_bin("2048c", false);
    std::remove((dir() + "/" + c.missing).c_str());
    kperfd::reset();
    const int fds = nolktest::open_fd_count();
    nolktest::LogCapture log;
    EXPECT_EQ(bin_->load_model("2048c"), 1);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
    ASSERT_EQ(kperfd::acquires().size(), 1u);
    EXPECT_EQ(kperfd::releases(), std::vector<int>{kperfd::acquires()[0].handle_out});
    EXPECT_EQ(kperfd::held(), 0);
    TearDown();
    EXPECT_EQ(nolktest::open_fd_count(), fds);
  }
}

// A prompt of tp tokens takes the window tails and leaves the offset at 0; tp + 5 tokens run each half
// twice, the second time with 5 real rows, and leave the offset 5 rows on. Decoding then goes through
// both halves, and every sampled row matches the reference.
TEST_F(Chunk2Test, PromptsRunThroughBothHalvesInChunks) {
  struct Case {
    int tokens, runs, offset_rows;
  };
  for (const Case& c : {Case{kTp, 1, 0}, Case{kTp + 5, 2, 5}}) {
    make_bin("", false);
    ASSERT_EQ(bin_->load_model(""), 0);
    npu_sim::reset();
    Conversation conv;
    ASSERT_EQ(conv.run(*bin_, prompt_tokens(c.tokens, 2), 0), 0);
    EXPECT_EQ(npu_sim::counters(ctx_->graph_names[qel::kPromptGraph0]).executions, c.runs) << c.tokens;
    EXPECT_EQ(npu_sim::counters(ctx_->graph_names[qel::kPromptGraph1]).executions, c.runs) << c.tokens;
    EXPECT_EQ(ctx_->half_pos[1], c.offset_rows * model_.hd * 2) << c.tokens;
    EXPECT_EQ(ctx_->half_pos[0], c.tokens);
    EXPECT_EQ(ctx_->n_prompt_tokens, c.tokens);
    ASSERT_EQ(conv.run(*bin_, {}, 0), 4);  // an empty prompt samples nothing
    for (int i = 0; i < 4; ++i) {
      std::vector<int> v = {conv.last};
      const qel::llm_params_record greedy = evaltest::greedy_params();
      ASSERT_EQ(bin_->eval_model_decode(v, &greedy), 0);
      conv.sequence.push_back(conv.last);
      conv.note(*bin_, v);
    }
    EXPECT_EQ(ctx_->n_eval, 4);
    EXPECT_EQ(npu_sim::counters(ctx_->graph_names[qel::kDecodeGraph1]).executions, 4);
    conv.expect_reference(files_, model_);
    TearDown();
  }
}

// With an adapter active, the first group of adapter buffers goes to the first half and the second
// group to the second, after each half's caches; the graphs add them to their layers in input order.
TEST_F(Chunk2Test, AdapterGroupsGoToTheirHalves) {
  const uint64_t adapter_bytes = 2 * 32 * 2;
  make_bin("512c", false);
  model_.adapter_bytes = {adapter_bytes, adapter_bytes};
  files_ = npufixture::write_apu_model(dir(), model_);
  evaltest::install_bin_files(dir(), files_, "512c", false);
  ctx_->lora_name = "style";
  ctx_->lora_buffer_sizes = {adapter_bytes, adapter_bytes};
  ctx_->lora_buffers.resize(2);
  for (auto& group : ctx_->lora_buffers)
    for (const std::string& file : files_.adapters) {
      auto b = std::make_unique<qel::DmaBuffer>();
      b->bind(ctx_->allocator->handle());
      ASSERT_EQ(b->alloc(qel::kDmaHeapUncached, adapter_bytes), 0);
      ASSERT_EQ(b->map(adapter_bytes), 0);
      const std::string bytes = npufixture::read_file(file);
      std::memcpy(b->data(), bytes.data(), bytes.size());
      group.push_back(std::move(b));
    }
  nolktest::LogCapture log;
  ASSERT_EQ(bin_->load_model("512c"), 0) << log.dump();
  Conversation c;
  ASSERT_EQ(c.run(*bin_, prompt_tokens(kTp + 1, 9), 2), 0) << log.dump();
  c.expect_reference(files_, model_);
}

// Five layers split as two per half: the middle layer has no cache, and the halves' graphs of two
// layers each run as compiled.
TEST_F(Chunk2Test, AnOddLayerCountLeavesTheMiddleLayerWithoutCache) {
  make_bin("512c", false, 5);
  ASSERT_EQ(bin_->load_model("512c"), 0);
  Conversation c;
  ASSERT_EQ(c.run(*bin_, prompt_tokens(kTp + 3, 3), 3), 0);
  c.expect_reference(files_, model_);
}

// The binary-configured form starts every prompt as a new sequence: the second prompt's rows match the
// reference of that prompt alone, and the counters count it alone.
TEST_F(Chunk2Test, ASecondBinaryPromptStartsAFreshSequence) {
  make_bin("512c", false);
  ASSERT_EQ(bin_->load_model("512c"), 0);
  Conversation first;
  ASSERT_EQ(first.run(*bin_, prompt_tokens(kTp + 2, 4), 3), 0);
  Conversation second;
  ASSERT_EQ(second.run(*bin_, prompt_tokens(5, 5), 2), 0);
  EXPECT_EQ(ctx_->half_pos[0], 5 + 2);
  EXPECT_EQ(ctx_->half_pos[1], 2 * model_.hd * 2);
  second.expect_reference(files_, model_);
}

// The JSON-configured form (here with half-precision activations) continues after the cached positions:
// the second prompt's rows match the reference over the whole conversation, and a prompt that no longer
// fits fails without counting.
TEST_F(Chunk2Test, ASecondJsonPromptContinuesThePositions) {
  make_json(1);
  nolktest::LogCapture log;
  ASSERT_EQ(json_->load_model("tiny"), 0) << log.dump();
  Conversation c;
  ASSERT_EQ(c.run(*json_, prompt_tokens(kTp + 5, 6), 3), 0) << log.dump();
  ASSERT_EQ(c.run(*json_, prompt_tokens(kTp + 2, 7), 2), 0) << log.dump();
  EXPECT_EQ(json_->params().pos, 13 + 3 + 10 + 2);
  EXPECT_EQ(json_->params().kv_offset, (13 + 3 + 10 + 2 - kTp) * model_.hd * 2);
  c.expect_reference(files_, model_);

  std::vector<int> v = prompt_tokens(40, 8);
  const qel::llm_params_record greedy = evaltest::greedy_params();
  EXPECT_EQ(json_->eval_model_prefill(v, &greedy), 4);
  EXPECT_TRUE(log.contains("promot token num: 28 is larger than max cache size: 64, "));
  EXPECT_EQ(json_->params().pos, 28);
}

// A four-chunk prompt failing in the first half of its third chunk leaves positions and cache offset
// where they were, so the next prompt continues the conversation.
TEST_F(Chunk2Test, AJsonPromptFailingMidwayLeavesTheCacheAsItWas) {
  make_json();
  ASSERT_EQ(json_->load_model("tiny"), 0);
  Conversation c;
  ASSERT_EQ(c.run(*json_, prompt_tokens(kTp + 5, 6), 3), 0);
  const int pos = json_->params().pos, offset = json_->params().kv_offset;
  npu_sim::fail_next("exec", 1, 7, 4);  // two chunks through both halves succeed
  std::vector<int> v = prompt_tokens(4 * kTp, 8);
  const qel::llm_params_record greedy = evaltest::greedy_params();
  ASSERT_EQ(json_->eval_model_prefill(v, &greedy), 4);
  EXPECT_EQ(json_->params().pos, pos);
  EXPECT_EQ(json_->params().kv_offset, offset);
  ASSERT_EQ(c.run(*json_, prompt_tokens(kTp + 2, 7), 2), 0);
  c.expect_reference(files_, model_);
}

TEST_F(Chunk2Test, EachJsonGraphThatFailsToLoadHasItsOwnMessage) {
  struct Case {
    bool prompt;
    int half;
    const char* message;
  };
  for (const Case& c : {Case{false, 0, "load_model_graph: nolk_load_model_internal 1t0 failed"},
                        Case{false, 1, "load_model_graph: nolk_load_model_internal 1t1 failed"},
                        Case{true, 0, "load_model_graph: nolk_load_model_internal 32t0 failed"},
                        Case{true, 1, "load_model_graph: nolk_load_model_internal 32t1 failed"}}) {
    make_json();
    qel::apu_eval_params p = ctx_->setup.main_params;
    (c.prompt ? p.prompt_models : p.decode_models)[c.half] = dir() + "/missing.dla";
    json_->init(ctx_.get(), &p);
    nolktest::LogCapture log;
    EXPECT_EQ(json_->load_model("tiny"), 1);
    EXPECT_EQ(log.count("nolk_load_model_internal 1t0 failed") + log.count("nolk_load_model_internal 1t1 failed") +
                  log.count("nolk_load_model_internal 32t0 failed") + log.count("nolk_load_model_internal 32t1 failed"),
              1)
        << log.dump();
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_TRUE(log.contains("load_model: nolk_load_model_internal failed"));
    TearDown();
  }
}

}  // namespace
