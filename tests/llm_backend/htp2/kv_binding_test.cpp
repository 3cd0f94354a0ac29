/*
 * Checks bind_kvcache_compact, which points a graph's cache tensors at offsets inside one compact
 * kv_cache and records what it bound in kv_bindings. The fixture builds a 16-layer, zero-copy
 * cache once per test: 4 heads over width 512, window 1023, one byte per element. Each test adds
 * tensor descriptions to graphs and binds one graph by name, passing a pass status and the first
 * cache layer for inputs and outputs. Decode and patch inputs read the full cache; their outputs
 * write the short buffers, while prompt outputs write the full cache. Offsets are compared with
 * hand-computed strides, and failures are checked through their log lines and through tensors left
 * unbound.
 */
#include "llm_backend/htp/kv_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace qel {
namespace {

// Sets only dims 0, 2 and 3. dims[0] is the tensor's head count (4 for a whole layer, 1 per head),
// and dims[2] and dims[3] are its rows and columns. Dtype 1 marks two-byte elements.
graph_tensor tensor(const std::string& name, uint32_t d0, uint32_t d2, uint32_t d3, int32_t dtype = 0) {
  graph_tensor t;
  t.name = name;
  t.dims[0] = d0;
  t.dims[2] = d2;
  t.dims[3] = d3;
  t.dtype = dtype;
  return t;
}

// One tensor per layer holding all heads: keys (H, 1, d, W), values (H, 1, W, d); outputs R rows.
void add_bundle_layers(graph_descriptions& g, const std::string& graph, int first, int layers, uint32_t H,
                       uint32_t d, uint32_t W, uint32_t R) {
  // Keys and values are interleaved per layer: input 2j is layer first+j's key and input 2j+1 its
  // value. Outputs use the same layout.
  for (int l = first; l < first + layers; ++l) {
    const std::string n = std::to_string(l);
    g.input_tensors[graph].push_back(tensor("past_key_" + n + "_in", H, d, W));
    g.input_tensors[graph].push_back(tensor("past_value_" + n + "_in", H, W, d));
    g.output_tensors[graph].push_back(tensor("past_key_" + n + "_out", H, d, R));
    g.output_tensors[graph].push_back(tensor("past_value_" + n + "_out", H, R, d));
  }
}

class KvBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0);
    cache.n_heads = 4;
    cache.width = 512;
    cache.n_layer = 16;
    cache.elem_size = 1;
    cache.prefix_in_place = true;
    kv_geometry geometry;
    geometry.max_sqlen = geometry.max_cache_len = 1023;
    geometry.short_len = 1;
    geometry.zero_copy = 1;
    // With zero-copy, the compact key buffer holds 16 x 513 x 1023 bytes and the value buffer 16 x
    // 640 x 1023. The far case below checks against these sizes.
    ASSERT_TRUE(cache.init_compact(geometry, 0, 0));
    cfg.zero_copy = 1;
  }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }

  // Binds one graph with the fixture's cache, config and bindings. out_layers starts at -1, so a
  // value written by the call shows.
  int bind(const std::string& graph, Status status, int32_t in_start, int32_t out_start) {
    return bind_kvcache_compact(graphs, cfg, &cache, bound, graph, status, in_start, out_start, out_layers);
  }

  kv_cache cache;
  llama_context_config cfg;
  graph_descriptions graphs;
  kv_bindings bound;
  int32_t out_layers = -1;
};

TEST_F(KvBinding, BundleStridesWithAndWithoutZeroCopySlack) {
  const struct {
    Status status;
    int64_t key_stride, value_stride;
  } cases[] = {{kDecodePass, 513 * 1023, 5 * 1023 * 128}, {kPatchPass, 512 * 1023, 4 * 1023 * 128}};
  // In decode, strides carry the zero-copy slack: a key layer spans 513 x 1023 = 524799 bytes and
  // a value layer 5 x 1023 x 128. The patch pass uses 512 x 1023 and 4 x 1023 x 128 over the same
  // cache.
  for (const auto& c : cases) {
    // graphs and bound collect across binds, so each case starts them empty.
    graphs = {};
    bound = {};
    add_bundle_layers(graphs, "kv", 0, 8, 4, 128, 1023, 1);
    // Graph tensor j maps to cache layer 8 + j on both sides. With one 4-head tensor per layer,
    // the call sets bundle_mode to 1.
    ASSERT_EQ(bind("kv", c.status, 8, 8), 1);
    EXPECT_EQ(cfg.bundle_mode, 1);
    EXPECT_EQ(out_layers, 8);
    const auto& in = graphs.input_tensors["kv"];
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(in[2 * j].buffer, &cache.k_cache_[0]);
      // Worked decode example for j = 1: (8 + 1) x 524799 = 4723191.
      EXPECT_EQ(in[2 * j].buffer_offset, (8 + j) * c.key_stride) << j;
      EXPECT_EQ(in[2 * j + 1].buffer, &cache.v_cache_[0]);
      EXPECT_EQ(in[2 * j + 1].buffer_offset, (8 + j) * c.value_stride) << j;
    }
    // New rows: one position of every head per layer, into the short buffers.
    const auto& out = graphs.output_tensors["kv"];
    EXPECT_EQ(out[0].buffer, &cache.k_short_[0]);
    // The short buffers hold one 512-byte row per layer, so layer 8's key row starts at 8 x 512 =
    // 4096.
    EXPECT_EQ(out[0].buffer_offset, 8 * 512);
    // out[15] is tensor 7's value, which is cache layer 15, at 15 x 512.
    EXPECT_EQ(out[15].buffer, &cache.v_short_[0]);
    EXPECT_EQ(out[15].buffer_offset, 15 * 512);
    ASSERT_EQ(bound.kv_key_inputs["kv"].size(), 8u);
    // kv_key_inputs lists the bound key inputs in graph order, so entry 1 is layer 9.
    EXPECT_EQ(bound.kv_key_inputs["kv"][1].buffer_offset, 9 * c.key_stride);
    EXPECT_EQ(bound.kv_value_outputs["kv"].size(), 8u);
    // layer_ranges records the starts passed in and the layer count the graph held.
    EXPECT_EQ(bound.layer_ranges["kv"].in_start, 8);
    EXPECT_EQ(bound.layer_ranges["kv"].in_layers, 8);
    EXPECT_EQ(bound.layer_ranges["kv"].out_start, 8);
    EXPECT_EQ(bound.layer_ranges["kv"].out_layers, 8);
  }
}

TEST_F(KvBinding, PerHeadTensorsSortedByLayerThenHead) {
  // 8 layers of 4 heads, listed in a scrambled order.
  std::vector<std::pair<int, int>> order;
  for (int l = 0; l < 8; ++l) {
    for (int h = 0; h < 4; ++h) order.push_back({l, h});
  }
  std::reverse(order.begin(), order.end());
  // The swap moves layer 7 head 0 and layer 3 head 2 across other layers, so the list is neither
  // in order nor simply reversed.
  std::swap(order[3], order[17]);
  for (const auto& lh : order) {
    const std::string tag = std::to_string(lh.first) + "_h" + std::to_string(lh.second);
    graphs.input_tensors["kv"].push_back(tensor("past_key_" + tag + "_in", 1, 128, 1023));
    graphs.input_tensors["kv"].push_back(tensor("past_value_" + tag + "_in", 1, 1023, 128));
    graphs.output_tensors["kv"].push_back(tensor("past_key_" + tag + "_out", 1, 128, 1));
    graphs.output_tensors["kv"].push_back(tensor("past_value_" + tag + "_out", 1, 1, 128));
  }
  cfg.sort_kv_inputs = 1;
  cfg.sort_kv_outputs = 1;
  ASSERT_EQ(bind("kv", kDecodePass, 0, 0), 1);
  // Per-head tensors (dims[0] = 1) leave bundle_mode at 0. 32 heads, 4 per layer, make the 8
  // layers.
  EXPECT_EQ(cfg.bundle_mode, 0);
  EXPECT_EQ(out_layers, 8);
  const auto& keys = bound.kv_key_inputs["kv"];
  ASSERT_EQ(keys.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    const std::string tag = std::to_string(i / 4) + "_h" + std::to_string(i % 4);
    EXPECT_EQ(keys[i].name, "past_key_" + tag + "_in");
    // Each head takes 128 x 1023 = 130944 bytes in sorted order, with no width + 1 slack. Key 5
    // (layer 1, head 1) sits at 5 x 130944.
    EXPECT_EQ(keys[i].buffer_offset, i * 128 * 1023);
  }
  // Value output 5 is layer 1, head 1, with one 128-byte row per head.
  EXPECT_EQ(bound.kv_value_outputs["kv"][5].name, "past_value_1_h1_out");
  EXPECT_EQ(bound.kv_value_outputs["kv"][5].buffer_offset, 5 * 128);

  // Without the switch the file order stays, offsets running in it.
  graph_descriptions again = graphs;
  kv_bindings unsorted;
  cfg.sort_kv_inputs = 0;
  ASSERT_EQ(bind_kvcache_compact(again, cfg, &cache, unsorted, "kv", kDecodePass, 0, 0, out_layers), 1);
  // Inputs keep file order, so the first is the reversed list's head, layer 7 head 3, at offset 0.
  // Outputs are still sorted.
  EXPECT_EQ(unsorted.kv_key_inputs["kv"][0].name, "past_key_7_h3_in");
  EXPECT_EQ(unsorted.kv_key_inputs["kv"][0].buffer_offset, 0);
  EXPECT_EQ(unsorted.kv_key_outputs["kv"][0].name, "past_key_0_h0_out");
}

TEST_F(KvBinding, OutputSortReadsTheLayerNumber) {
  graphs.output_tensors["p"] = {tensor("past_key_10_h0_out", 4, 128, 8), tensor("past_value_10_h0_out", 4, 8, 128),
                                tensor("past_key_9_h1_out", 4, 128, 8), tensor("past_value_9_h1_out", 4, 8, 128),
                                tensor("past_key_x_out", 4, 128, 8), tensor("past_value_x_out", 4, 8, 128)};
  cfg.sort_kv_outputs = 1;
  // A prompt pass holding only outputs still binds.
  ASSERT_EQ(bind("p", kPromptPass, 0, 0), 1);
  const auto& keys = bound.kv_key_outputs["p"];
  ASSERT_EQ(keys.size(), 3u);
  // Sorting reads the layer as a number, so 9 comes before 10 even though the text 10 sorts first.
  // A name without a layer number goes last.
  EXPECT_EQ(keys[0].name, "past_key_9_h1_out");
  EXPECT_EQ(keys[1].name, "past_key_10_h0_out");
  EXPECT_EQ(keys[2].name, "past_key_x_out");  // off pattern: last
}

TEST_F(KvBinding, PrefillGraphBindsOutputsIntoTheCacheOnly) {
  // 64 new rows per layer. Prompt outputs go to the full cache at 512 x 64 = 32768 bytes per
  // layer, without slack.
  add_bundle_layers(graphs, "p", 0, 4, 4, 128, 1023, 64);
  ASSERT_EQ(bind("p", kPromptPass, 2, 2), 1);
  // The prompt pass binds no inputs, even with an in_start given.
  for (const graph_tensor& t : graphs.input_tensors["p"]) EXPECT_EQ(t.buffer, nullptr) << t.name;
  EXPECT_TRUE(bound.kv_key_inputs["p"].empty());
  const auto& out = graphs.output_tensors["p"];
  EXPECT_EQ(out[0].buffer, &cache.k_cache_[0]);
  // Cache layer 2 x 32768 = 65536. out[2] is layer 3's key.
  EXPECT_EQ(out[0].buffer_offset, 2 * 512 * 64);
  EXPECT_EQ(out[2].buffer_offset, 3 * 512 * 64);
  EXPECT_EQ(out[1].buffer, &cache.v_cache_[0]);
  EXPECT_EQ(out_layers, 4);
}

TEST_F(KvBinding, MismatchesFailWithTheirMessages) {
  nolktest::LogCapture log;
  // One key short of the values: nothing is bound.
  add_bundle_layers(graphs, "short", 0, 2, 4, 128, 1023, 1);
  // Dropping the first key leaves 1 key against 2 values, and none of the tensors gets bound.
  graphs.input_tensors["short"].erase(graphs.input_tensors["short"].begin());
  EXPECT_EQ(bind("short", kDecodePass, 0, 0), 0);
  EXPECT_TRUE(log.contains(
      "bind_kvcache_compact: graph(short)'s number of input-key-tensors(1) is not equal to input-value-tensors'(2)"));
  for (const graph_tensor& t : graphs.input_tensors["short"]) EXPECT_EQ(t.buffer, nullptr);

  // One key output with no value output.
  graphs.output_tensors["outs"] = {tensor("past_key_0_out", 4, 128, 1)};
  EXPECT_EQ(bind("outs", kPromptPass, 0, 0), 0);
  EXPECT_TRUE(log.contains("bind_kvcache_compact: graph(outs)'s number of key-tensors(1) is not equal to value-tensors'(0)"));

  // Layers 14..17 of a 16-layer cache: layer 16 is past the end.
  add_bundle_layers(graphs, "far", 0, 4, 4, 128, 1023, 1);
  // Tensors 0 to 3 from layer 14 reach layers 14 to 17. Layer 16 is the first whose end, 17 x
  // 524799, passes the 16 x 524799 buffer, so the log names it. Values use 5 x 1023 x 128 per
  // layer against 640 x 1023.
  EXPECT_EQ(bind("far", kDecodePass, 14, 14), 0);
  EXPECT_TRUE(log.contains("bind_kvcache_compact: layer(16) in-kv-tensor size(k: " + std::to_string(17 * 513 * 1023) +
                           " | v: " + std::to_string(17 * 5 * 1023 * 128) + ") exceeds ion-buffer size(k: " +
                           std::to_string(16 * 513 * 1023) + " | v: " + std::to_string(16 * 640 * 1023) + ")"))
      << log.dump();
  // Patch inputs from layer 0 fit. Outputs from layer 14 go to the short buffers, where tensor 2,
  // which is cache layer 16, would end at 17 x 512 = 8704, past 16 x 512 = 8192. This message
  // counts the layer within the graph.
  EXPECT_EQ(bind("far", kPatchPass, 0, 14), 0);
  EXPECT_TRUE(log.contains("bind_kvcache_compact: layer(2) out-kv-tensor size(k: 8704 | v: 8704) exceeds ion-buffer size(k: 8192 | v: 8192)"))
      << log.dump();

  // Two-byte elements: the key stride counts bytes of one, so the last layer would read past the end.
  graphs.input_tensors["wide"] = {tensor("past_key_0_in", 4, 128, 1023, 1), tensor("past_value_0_in", 4, 1023, 128)};
  graphs.output_tensors["wide"] = {tensor("past_key_0_out", 4, 128, 1), tensor("past_value_0_out", 4, 1, 128)};
  // Layer 15's key ends at 15 x 524799 + 2 x 512 x 1023 = 8919537 bytes, past 16 x 524799 =
  // 8396784.
  EXPECT_EQ(bind("wide", kDecodePass, 15, 15), 0);
  EXPECT_TRUE(log.contains("bind_kvcache_compact: layer(15) in-kv-tensor size(k: " +
                           std::to_string(15 * 513 * 1023 + 2 * 512 * 1023)));

  // Per-head tensors that do not fill whole layers.
  for (int i = 0; i < 9; ++i) {
    graphs.input_tensors["ragged"].push_back(tensor("past_key_" + std::to_string(i / 4) + "_h" + std::to_string(i % 4) + "_in", 1, 128, 1023));
    graphs.input_tensors["ragged"].push_back(tensor("past_value_" + std::to_string(i / 4) + "_h" + std::to_string(i % 4) + "_in", 1, 1023, 128));
  }
  EXPECT_EQ(bind("ragged", kDecodePass, 0, 0), 0);
  EXPECT_TRUE(log.contains("bind_kvcache_compact: graph(ragged)'s 9 key-tensors do not make whole layers of 4 heads"));

  // No cache tensors on a bound side, and no cache at all.
  graphs.input_tensors["none"] = {tensor("attention_mask", 1, 1, 1023)};
  // With no cache tensors, the range from layer 3 ends at 3, and the getter refuses the empty
  // range.
  EXPECT_EQ(bind("none", kDecodePass, 3, 3), 0);
  EXPECT_TRUE(log.contains("get_full_length_ion_compact: input begin(3) >= end(3)"));
  // A null cache fails the bind with its own message.
  EXPECT_EQ(bind_kvcache_compact(graphs, cfg, nullptr, bound, "none", kDecodePass, 0, 0, out_layers), 0);
  EXPECT_TRUE(log.contains("bind_kvcache_compact: kvcache is nullptr"));
}

}  // namespace
}  // namespace qel
