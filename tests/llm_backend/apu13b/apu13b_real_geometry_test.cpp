// Loading the 13B pair and the 1B model at their own fixed sizes: every buffer as the models'
// constants give it, on its heap, and only the prompt graphs loaded. The embedding files are sparse
// (only their size is checked at load) and the graphs are simulator descriptors of the real geometry.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "llm_backend/apu/apu_13b_model.h"
#include "llm_backend/apu/apu_1b_model.h"
#include "llm_backend/common/llm_params_record.h"
#include "npu_sim/formats.h"
#include "npu_sim/sim_control.h"
#include "tests/support/npu_fixture/apu_model_writer.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

// Seeking to size - 1 and writing one byte gives a file of exactly `size` bytes, most of it a
// hole. size must be at least 1.
void write_sparse(const std::string& path, uint64_t size) {
  std::ofstream f(path, std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - 1));
  f.put('\0');
}

uint64_t heap_size(const qel::SpecBufferPtr& b) {
  npu_sim::HeapBuffer heap;
  // A buffer that cannot be found or lies on another heap reports 0, so the size check fails for
  // it too.
  if (!npu_sim::heap_buffer(b->fd(), &heap) || heap.heap != "mtk_mm-uncached") return 0;
  return heap.size;
}

// Writes the model's files under its own names, with graphs of its geometry.
void write_files(const std::string& dir, const qel::apu_spec_model_constants& c, const std::string& embedding) {
  npufixture::ApuModelConfig cfg;
  cfg.E = c.hidden;
  cfg.H = c.kv_heads;
  cfg.hd = c.head_dim;
  cfg.ML = c.cache_len;
  cfg.V = c.vocab_size;
  // Parts and layers come from the constants, so the graphs match what the loader expects.
  cfg.parts = c.parts();
  cfg.layers = c.layers;
  for (int p = 0; p < c.parts(); ++p) {
    // Prompt graphs take a chunk of rows, decode graphs take one.
    npufixture::write_file(dir + c.prompt_graphs[p], npufixture::apu_graph_bytes(cfg, p, c.chunk, 0));
    npufixture::write_file(dir + c.decode_graphs[p], npufixture::apu_graph_bytes(cfg, p, 1, 0));
    // The weights content is arbitrary; only its file is loaded.
    npufixture::write_file(dir + c.shared_weights[p], "weights of part " + std::to_string(p));
  }
  // The cast makes the whole product 64-bit before the divisions.
  write_sparse(dir + embedding, static_cast<uint64_t>(c.vocab_size) * c.hidden / 2 * 9 / 8);
}

TEST(RealGeometry, ThePairLoadsWithItsOwnSizes) {
  npu_sim::reset();
  const std::string dir = npufixture::fixture_dir("pair");
  struct Model {
    qel::apu_spec_model_constants c;
    const char* embedding;
    uint64_t cache, new_rows;  // bytes per layer
  };
  const Model models[] = {
      {qel::target_model_constants(), "/7b_embedding.bin", 33ull * 128 * 1024 * 2, 32ull * 32 * 128 * 2},
      {qel::draft_model_constants(), "/1b_embedding.bin", 17ull * 96 * 1024 * 2, 16ull * 32 * 96 * 2},
  };
  std::unique_ptr<qel::apu_spec_model_context> loaded[2];
  for (int i = 0; i < 2; ++i) {
    const Model& m = models[i];
    SCOPED_TRACE(m.embedding);
    write_files(dir, m.c, m.embedding);
    loaded[i].reset(new qel::apu_spec_model_context);
    qel::apu_spec_model_context* ctx = loaded[i].get();
    qel::preset_spec_model(ctx, m.c, "load", "eval", 100, dir);
    // The 0 result shows that loading succeeds with the sparse embedding.
    ASSERT_EQ(qel::load_spec_model(ctx, qel::kApuNpuLibraryPath, (dir + m.embedding).c_str()), 0);
    const uint64_t T = 32, E = m.c.hidden, V = m.c.vocab_size, W = m.c.head_dim;
    EXPECT_EQ(heap_size(ctx->prompt_input), T * E * 2);
    EXPECT_EQ(heap_size(ctx->prompt_rope), T * W * 4);
    // 32 × 1056 × 2 = 67584 for either model.
    EXPECT_EQ(heap_size(ctx->prompt_mask), T * (T + 1024) * 2);
    EXPECT_EQ(heap_size(ctx->prompt_logits), T * V * 2);
    // The decode mask does not depend on the model's size.
    EXPECT_EQ(heap_size(ctx->decode_mask), 2064u);
    EXPECT_EQ(heap_size(ctx->decode_logits), V * 2);
    int layers = 0;
    // Layers are counted across all parts and must total the constants' layer count.
    for (const qel::apu_spec_part_buffers& part : ctx->part)
      for (size_t l = 0; l < part.k_cache.size(); ++l, ++layers) {
        EXPECT_EQ(heap_size(part.k_cache[l]), m.cache);
        EXPECT_EQ(heap_size(part.v_cache[l]), m.cache);
        EXPECT_EQ(heap_size(part.k_new[l]), m.new_rows);
        EXPECT_EQ(heap_size(part.v_new[l]), m.new_rows);
      }
    EXPECT_EQ(layers, m.c.layers);
    for (int p = 0; p < m.c.parts(); ++p) {
      EXPECT_EQ(npu_sim::counters(dir + m.c.prompt_graphs[p]).loads, 1);
      EXPECT_EQ(npu_sim::counters(dir + m.c.decode_graphs[p]).loads, 0);
    }
  }
  EXPECT_NE(loaded[0]->allocator->handle(), loaded[1]->allocator->handle());
  // One live handle for each loaded prompt graph: the target's two parts and the draft's one.
  EXPECT_EQ(npu_sim::live_handles(), 3);
  loaded[0].reset();
  loaded[1].reset();
  // Both contexts release everything they loaded.
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST(RealGeometry, TheOneBillionModelLoadsItsFixedBuffers) {
  npu_sim::reset();
  const std::string dir = npufixture::fixture_dir("one_b");
  npufixture::ApuModelConfig cfg;
  cfg.E = 4096;
  cfg.H = 32;
  cfg.hd = 128;
  cfg.ML = 1024;
  // 50004 × 2 = 100008 bytes of decode logits.
  cfg.V = 50004;
  npufixture::write_file(dir + "/prompt.dla", npufixture::apu_graph_bytes(cfg, 0, 32, 0));
  write_sparse(dir + "/1b_embedding.bin", 102408192ull + 50004ull * 128 * 2);
  qel::apu_llm_context_1b ctx;
  ctx.npu_library_path = qel::kApuNpuLibraryPath;
  ASSERT_EQ(qel::mtk_apu_load_model_1b(&ctx, (dir + "/prompt.dla").c_str(), (dir + "/decode.dla").c_str(),
                                       (dir + "/1b_embedding.bin").c_str()),
            0);
  // 32 × 4096 × 2 = 262144 input, 32 × 128 × 4 = 16384 rope, 32 × 50004 × 2 = 3200256 logits, and
  // 4096 × 2 = 8192 decode input.
  const std::pair<const qel::SpecBufferPtr*, uint64_t> wants[] = {
      {&ctx.prompt_input, 262144},   {&ctx.prompt_rope, 16384},   {&ctx.prompt_mask, 67584},
      {&ctx.k_cache, 268435456},     {&ctx.v_cache, 268435456},   {&ctx.prompt_logits, 3200256},
      {&ctx.decode_input, 8192},     {&ctx.decode_rope, 512},     {&ctx.decode_mask, 3216},
      {&ctx.decode_logits, 100008},
  };
  for (const auto& w : wants) EXPECT_EQ(heap_size(*w.first), w.second);
  // The prompt graph is loaded together with the model.
  EXPECT_NE(ctx.graphs[0], nullptr);
  EXPECT_EQ(ctx.graphs[1], nullptr);  // loaded by the first decode step
}

}  // namespace
