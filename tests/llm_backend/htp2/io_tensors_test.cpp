/*
 * Runs init_io_tensors and setup_ios over graph sets built in memory, with no model files.
 * init_io_tensors gives ion buffers to the plain io tensors but not to cache tensors. It sizes
 * each buffer from the tensor's dtype and takes the window geometry from the first attention mask.
 * setup_ios then sorts tensors into roles per pass and pairs each graph's hidden-state output with
 * the next graph's input in run order. setup_ios works on the buffers init_io_tensors attached, so
 * the tests always call them in that order.
 */
#include "llm_backend/htp/io_tensors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace qel {
namespace {

// Only the first four entries of dims are copied, so dims must hold at least four. Dtype 1, the
// default, counts as a two-byte element in the size checks below.
graph_tensor tensor(const std::string& name, std::vector<uint32_t> dims, int32_t dtype = 1) {
  graph_tensor t;
  t.name = name;
  for (size_t i = 0; i < 4; ++i) t.dims[i] = dims[i];
  t.dtype = dtype;
  return t;
}

// Appends the graph name, so graph_names keeps call order, and replaces that graph's input and
// output lists. Run order is set separately, through prefill_graphs and kv_graphs.
void add_graph(graph_set& set, const std::string& graph, std::vector<graph_tensor> in, std::vector<graph_tensor> out) {
  set.graphs.graph_names.push_back(graph);
  set.graphs.input_tensors[graph] = std::move(in);
  set.graphs.output_tensors[graph] = std::move(out);
}

class IoTensors : public ::testing::Test {
 protected:
  // init_io_tensors allocates ion buffers, so the library is loaded before each test and unloaded
  // after it.
  void SetUp() override { ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0); }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }
  llama_context_config cfg;
  kv_geometry geometry;
  io_tensor_roles roles;
};

TEST_F(IoTensors, GeometryFromTheFirstMask) {
  const struct {
    std::vector<uint32_t> mask;
    int32_t window, short_len, patch;
  } cases[] = {{{1, 1, 128, 1024}, 1024, 128, 128}, {{1, 1, 1, 1024}, 1024, 1, 0}, {{1, 1, 1024, 1024}, 1024, 1, 0},
               {{1, 1, 1, 512}, 512, 1, 0}};
  // The window comes from the mask's last dim and the rows from dims[2]. With 128 rows of 1024,
  // both short_len and bert_patch_size become 128. With one row, or with rows equal to the window
  // (1024 of 1024), short_len stays 1 and patch stays 0.
  for (const auto& c : cases) {
    graph_set set;
    // The second mask (another graph) changes nothing.
    add_graph(set, "g_2", {tensor("attention_mask", c.mask)}, {});
    // If this mask were read, the window would be 2048 and short_len 64; the checks expect g_2's
    // values instead.
    add_graph(set, "g_kv_2", {tensor("attention_mask", {1, 1, 64, 2048})}, {});
    llama_context_config config;
    config.zero_copy = 1;
    kv_geometry g;
    io_tensor_roles r;
    ASSERT_EQ(init_io_tensors(set, config, g, r), 1);
    EXPECT_EQ(g.max_cache_len, c.window);
    EXPECT_EQ(g.max_sqlen, c.window);
    EXPECT_EQ(g.short_len, c.short_len);
    EXPECT_EQ(config.bert_patch_size, c.patch);
    // The zero_copy flag reaches the geometry from the config set above.
    EXPECT_EQ(g.zero_copy, 1);
    // Both masks still get an io buffer; only the geometry ignores the second one.
    EXPECT_EQ(r.io_buffers.size(), 2u);
  }
}

TEST_F(IoTensors, BuffersOnlyForIoWordsSizedByDtype) {
  graph_set set;
  add_graph(set, "g_2",
            {tensor("input_ids", {1, 1, 1, 128}, 4), tensor("past_key_3_h0_in", {1, 1, 128, 1023}),
             tensor("position_ids_cos", {1, 1, 128, 64}), tensor("lora_alpha", {1, 1, 1, 1})},
            {tensor("logits", {1, 1, 1, 100096}, 3), tensor("model_Add_output_0", {1, 1, 128, 512}),
             tensor("past_key_3_h0_out", {1, 1, 128, 1})});
  // Sizes follow dtype. Dtypes 4 (input_ids) and 3 (logits) take four bytes per element: 4 x 128 =
  // 512 and 4 x 100096 = 400384. Dtype 1 takes two: 2 x 128 x 64.
  ASSERT_EQ(init_io_tensors(set, cfg, geometry, roles), 1);
  const auto& in = set.graphs.input_tensors["g_2"];
  const auto& out = set.graphs.output_tensors["g_2"];
  ASSERT_NE(in[0].buffer, nullptr);
  EXPECT_EQ(in[0].buffer->size(), 4u * 128);
  // Cache tensors, in and out, are left without a buffer.
  EXPECT_EQ(in[1].buffer, nullptr);
  EXPECT_EQ(in[2].buffer->size(), 2u * 128 * 64);
  // lora_alpha counts as an io tensor and gets a buffer.
  EXPECT_NE(in[3].buffer, nullptr);
  EXPECT_EQ(out[0].buffer->size(), 400384u);
  EXPECT_EQ(out[1].buffer->size(), 2u * 128 * 512);
  EXPECT_EQ(out[2].buffer, nullptr);
  // Five buffers: input_ids, position_ids_cos, lora_alpha, logits and model_Add_output_0. The two
  // cache tensors add none.
  EXPECT_EQ(roles.io_buffers.size(), 5u);
  // Without a mask the geometry keeps its defaults.
  EXPECT_EQ(geometry.max_cache_len, 1024);
  EXPECT_EQ(geometry.short_len, 1);
}

TEST_F(IoTensors, FailuresAreReported) {
  nolktest::LogCapture log;
  graph_set set;
  // logits asks for 4 x 65536 x 65536 = 2^34 bytes, which needs more than 32 bits. The log reports
  // 4294967295, the largest 32-bit value, and the call returns 0.
  add_graph(set, "g_2", {tensor("attention_mask", {1, 1, 128, 1024})},
            {tensor("logits", {1, 1, 65536, 65536}, 4)});
  EXPECT_EQ(init_io_tensors(set, cfg, geometry, roles), 0);
  EXPECT_TRUE(log.contains("init_io_tensors: failed to allocate 4294967295 bytes ion-buffer for tensor-logits")) << log.dump();

  // Unloading the library mid-test makes the next init_io_tensors fail and leaves the mask without
  // a buffer. A fresh roles object keeps the earlier failure out of the result.
  hvx_ion_env_deinit(nullptr);
  graph_set other;
  add_graph(other, "g_2", {tensor("attention_mask", {1, 1, 128, 1024})}, {});
  io_tensor_roles r;
  EXPECT_EQ(init_io_tensors(other, cfg, geometry, r), 0);
  EXPECT_TRUE(log.contains("init_io_tensors: libcdsprpc.so not loaded"));
  EXPECT_EQ(other.graphs.input_tensors["g_2"][0].buffer, nullptr);
}

// Three parts in run order; part 2 takes the embedding rows, parts hand hidden states on.
graph_set three_parts(const char* first_input) {
  // Graphs are added out of run order, with p_3 first. The pairs below follow prefill_graphs and
  // kv_graphs, not graph_names.
  graph_set set;
  add_graph(set, "p_3", {tensor("attention_mask", {1, 1, 128, 1024}), tensor("model_Add_output_0", {1, 1, 128, 64})},
            {tensor("model_Add_5_output_0", {1, 1, 128, 64})});
  // Names differ across a boundary: p_2 writes model_Add_3_output_0 while p_3 reads
  // model_Add_output_0. Pairing therefore goes by run order, not by equal names.
  add_graph(set, "p_2",
            {tensor(first_input, {1, 1, 128, 64}), tensor("attention_mask", {1, 1, 128, 1024}),
             tensor("position_ids_cos", {1, 1, 128, 64}), tensor("position_ids_sin", {1, 1, 128, 64})},
            {tensor("model_Add_3_output_0", {1, 1, 128, 64})});
  add_graph(set, "p_4", {tensor("model_Add_output_0", {1, 1, 128, 64}), tensor("something_else", {1, 1, 1, 1})},
            {tensor("logits", {1, 1, 128, 100})});
  // The decode graphs take one row (dims[2] = 1) and form a single boundary, from p_kv_2 to
  // p_kv_3.
  add_graph(set, "p_kv_2", {tensor(first_input, {1, 1, 1, 64}), tensor("attention_mask", {1, 1, 1, 1024})},
            {tensor("model_Add_3_output_0", {1, 1, 1, 64})});
  add_graph(set, "p_kv_3", {tensor("model_Add_output_0", {1, 1, 1, 64})}, {tensor("logits", {1, 1, 1, 100})});
  set.prefill_graphs = {"p_2", "p_3", "p_4"};
  set.kv_graphs = {"p_kv_2", "p_kv_3"};
  return set;
}

TEST_F(IoTensors, RolesAndHiddenStatePairsWithEmbeddingTable) {
  graph_set set = three_parts("final_norm_Add");
  cfg.embedding_table = "embedding.bin";
  // init_io_tensors sets cfg.bert_patch_size to 128 from the first mask, and the masks below are
  // keyed under kPatchPass.
  ASSERT_EQ(init_io_tensors(set, cfg, geometry, roles), 1);
  ASSERT_EQ(setup_ios(set, cfg, roles), 1);
  // With a table, the first inputs of p_2 and p_kv_2 become embedding inputs.
  ASSERT_EQ(roles.embedding_inputs.size(), 2u);
  EXPECT_EQ(roles.embedding_inputs[0].dims[2], 128u);  // prompt pass first
  EXPECT_EQ(roles.embedding_inputs[1].dims[2], 1u);
  // The first mask had 128 rows of 1024: the prompt runs in patches (status 2).
  ASSERT_EQ(roles.attention_masks.count(kPatchPass), 1u);
  EXPECT_EQ(roles.attention_masks.count(kPromptPass), 0u);
  // p_2 and p_3 each hold a mask in the prompt pass; p_kv_2 holds the only one in decode.
  EXPECT_EQ(roles.attention_masks[kPatchPass].size(), 2u);
  EXPECT_EQ(roles.attention_masks[kDecodePass].size(), 1u);
  EXPECT_EQ(roles.rope_cos_tensors[kPatchPass].size(), 1u);
  EXPECT_EQ(roles.rope_sin_tensors[kPatchPass].size(), 1u);
  // There is one logits tensor per pass: p_4's, with 128 rows, comes first, then p_kv_3's.
  ASSERT_EQ(roles.logits_tensors.size(), 2u);
  EXPECT_EQ(roles.logits_tensors[0].dims[2], 128u);
  const auto& prompt = roles.hs_pairs[kPatchPass];
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[0].first.name, "model_Add_3_output_0");  // p_2 -> p_3
  // The pair's input side holds the same buffer as p_3's second input.
  EXPECT_EQ(prompt[0].second.buffer, set.graphs.input_tensors["p_3"][1].buffer);
  EXPECT_EQ(prompt[1].first.name, "model_Add_5_output_0");  // p_3 -> p_4
  EXPECT_EQ(prompt[1].second.buffer, set.graphs.input_tensors["p_4"][0].buffer);
  // The output side carries its own buffer from init_io_tensors.
  EXPECT_NE(prompt[1].first.buffer, nullptr);
  ASSERT_EQ(roles.hs_pairs[kDecodePass].size(), 1u);
  EXPECT_EQ(roles.hs_pairs[kDecodePass][0].second.buffer, set.graphs.input_tensors["p_kv_3"][0].buffer);
}

TEST_F(IoTensors, WithoutEmbeddingTableEveryAddInputIsAHiddenState) {
  graph_set set = three_parts("final_norm_Add");
  ASSERT_EQ(init_io_tensors(set, cfg, geometry, roles), 1);
  ASSERT_EQ(setup_ios(set, cfg, roles), 1);
  // Without a table, p_2's first input is not an embedding input, though it has the same name as
  // in the previous test.
  EXPECT_TRUE(roles.embedding_inputs.empty());
  // Inputs final_norm_Add (p_2), model_Add_output_0 (p_3, p_4): the first output pairs with p_2's.
  const auto& prompt = roles.hs_pairs[kPatchPass];
  // Three inputs now count as hidden states, but the pass still has two boundaries, so it still
  // has two pairs.
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[0].second.name, "final_norm_Add");
}

// A graph whose hidden-state input (or the previous graph's output) is named otherwise leaves a boundary
// of its pass without a pair: the later graph would run on a stale hidden state, so setup refuses.
TEST_F(IoTensors, EveryGraphBoundaryNeedsAHiddenStatePair) {
  const struct {
    const char* graph;
    bool input;
    size_t index;
    const char* message;
  } cases[] = {
      {"p_kv_3", true, 0, "setup_ios: no hidden-state pair between graph p_kv_2 and graph p_kv_3"},
      {"p_4", true, 0, "setup_ios: no hidden-state pair between graph p_3 and graph p_4"},
      {"p_3", false, 0, "setup_ios: no hidden-state pair between graph p_3 and graph p_4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    graph_set set = three_parts("final_norm_Add");
    // Each case renames one side of a single boundary. An output rename breaks the boundary after
    // its graph, so renaming p_3's output loses the p_3 to p_4 pair.
    auto& list = c.input ? set.graphs.input_tensors[c.graph] : set.graphs.output_tensors[c.graph];
    list[c.index].name = "model_hidden_state";
    llama_context_config config;
    config.embedding_table = "embedding.bin";
    kv_geometry g;
    io_tensor_roles r;
    // Names matter only to setup_ios, so init_io_tensors still succeeds. The log is captured after
    // it, so the count covers setup_ios alone.
    ASSERT_EQ(init_io_tensors(set, config, g, r), 1);
    nolktest::LogCapture log;
    EXPECT_EQ(setup_ios(set, config, r), 0);
    // setup_ios reports the broken boundary exactly once.
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

TEST_F(IoTensors, EmbeddingTableConflictsWithTokenIdInputs) {
  nolktest::LogCapture log;
  graph_set set = three_parts("input_ids");
  cfg.embedding_table = "embedding.bin";
  ASSERT_EQ(init_io_tensors(set, cfg, geometry, roles), 1);
  // Token-id inputs cannot be combined with an embedding table, so setup_ios refuses.
  EXPECT_EQ(setup_ios(set, cfg, roles), 0);
  EXPECT_TRUE(log.contains("setup_ios: using embedding table is conflicting with using embedding model"));
  // The same set, still holding the buffers from the earlier init_io_tensors, passes with a
  // default config and fresh roles. The input_ids of p_2 and p_kv_2 become token-id inputs.
  io_tensor_roles plain;
  llama_context_config no_table;
  EXPECT_EQ(setup_ios(set, no_table, plain), 1);
  EXPECT_EQ(plain.input_ids_tensors.size(), 2u);
  // no_table never went through init_io_tensors, which is what set bert_patch_size in cfg. Here
  // the prompt mask is keyed under kPromptPass instead of kPatchPass.
  EXPECT_EQ(plain.attention_masks.count(kPromptPass), 1u);
}

}  // namespace
}  // namespace qel
