// Loading a model context against the NPU simulator's HTP front and a fixture model folder.
#include "llm_backend/htp/llama_model_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/descramble_seed.h"
#include "npu_sim/sim_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_model_writer.h"

namespace qel {
namespace {

class ModelContext : public ::testing::Test {
 protected:
  // Resets the simulator before each test, then shapes the cache from the fixture with width = H x
  // d. The cache is allocated only in context(), once the geometry is known.
  void SetUp() override {
    npu_sim::reset();
    ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0);
    cache.n_heads = fixture.H;
    cache.width = fixture.H * fixture.d;
    cache.n_layer = fixture.layers;
    cache.elem_size = 1;
    cache.short_len = 1;
    cache.prefix_in_place = true;
    cfg.zero_copy = 1;
    cfg.sort_kv_outputs = 1;
    cfg.sort_kv_inputs = 1;
  }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }

  // Writes the fixture model into a folder named for the test and keeps the list of written files.
  std::string write_model(const std::string& name) {
    dir = npufixture::fixture_dir(name);
    files = npufixture::write_htp_model(dir, fixture);
    return dir;
  }

  // Builds the context over the folder and sets the cache up from its geometry.
  std::unique_ptr<llama_model_context> context() {
    // model_dir points into dir, so dir must stay unchanged while the context is in use.
    cfg.model_dir = dir.c_str();
    auto ctx = std::make_unique<llama_model_context>(cfg, &cache);
    // The cache is sized from the geometry the context read, ahead of init_context. An invalid
    // context skips this so its failure can still be checked.
    if (ctx->valid()) {
      EXPECT_TRUE(cache.init_compact(*ctx->kv_geometry_block(), 0, 0));
    }
    return ctx;
  }

  npufixture::HtpModelConfig fixture;
  npufixture::HtpModelFiles files;
  std::string dir;
  kv_cache cache;
  llama_context_config cfg;
};

TEST_F(ModelContext, LoadsPartsInFileOrderAndRecordsEachGraphsLayers) {
  write_model("two_parts");
  // Part 3 is listed (and bound) first, but part 2 runs first.
  cfg.context_suffix = "";
  // Each serialized file pairs with two param names in order, prefill then decode: part_3.bin with
  // the first two and part_2.bin with the next two.
  cfg.param_files = "tlm_3_of_3, tlm_kv_3_of_3, tlm_2_of_3, tlm_kv_2_of_3";
  cfg.bin_files = "part_3.bin, part_2.bin";
  cfg.embedding_table = "embedding.bin";
  nolktest::LogCapture log;
  {
    auto ctx = context();
    ASSERT_TRUE(ctx->valid()) << log.dump();
    EXPECT_EQ(ctx->geometry.max_cache_len, fixture.K);
    ASSERT_EQ(ctx->init_context(), 1) << log.dump() << testing::PrintToString(npu_sim::errors());
    // prefill_graphs is in run order with part 2 first, though the files list part 3 first.
    EXPECT_EQ(ctx->graphs.prefill_graphs, (std::vector<std::string>{"tlm_2_of_3", "tlm_3_of_3"}));
    ASSERT_EQ(ctx->models.size(), 2u);
    // models follow bin_files order: models[0] is part 3 and models[1] is part 2, and each answers
    // for both of its graphs.
    EXPECT_EQ(ctx->model_by_graph.at("tlm_kv_2_of_3"), ctx->models[1].get());
    EXPECT_EQ(ctx->model_by_graph.at("tlm_3_of_3"), ctx->models[0].get());
    // There is one simulator handle per part while the context lives; leaving the block destroys
    // it and leaves none.
    EXPECT_EQ(npu_sim::live_handles(), 2);
    const kv_layer_range& part3 = ctx->kv.layer_ranges.at("tlm_kv_3_of_3");
    const kv_layer_range& part2 = ctx->kv.layer_ranges.at("tlm_kv_2_of_3");
    // Cache layers are handed out in binding order: part 3 takes layers 0 and 1, part 2 layers 2
    // and 3, for prefill and decode alike.
    EXPECT_EQ(part3.in_start, 0);
    EXPECT_EQ(part3.out_layers, 2);
    EXPECT_EQ(part2.in_start, 2);
    EXPECT_EQ(part2.in_layers, 2);
    EXPECT_EQ(part2.out_start, 2);
    EXPECT_EQ(ctx->kv.layer_ranges.at("tlm_2_of_3").out_start, 2);
    // Layer 2's window in the zero-copy layout: (width + 1) rows of K - 1 positions per layer.
    const int stride = (fixture.H * fixture.d + 1) * (fixture.K - 1);
    // The tensor name stays local to the graph (layer 0), while the offset points at cache layer
    // 2, which is 2 x stride.
    EXPECT_EQ(ctx->kv.kv_key_inputs.at("tlm_kv_2_of_3")[0].name, "past_key_0_in");
    EXPECT_EQ(ctx->kv.kv_key_inputs.at("tlm_kv_2_of_3")[0].buffer_offset, 2 * stride);
    EXPECT_EQ(ctx->cfg.bundle_mode, 1);
    // Each part 2 graph gives one embedding input, and the single boundary between the parts gives
    // one prompt pair.
    EXPECT_EQ(ctx->roles.embedding_inputs.size(), 2u);
    EXPECT_EQ(ctx->roles.hs_pairs[kPromptPass].size(), 1u);
    // The mapped table holds V x E entries of two bytes each.
    EXPECT_EQ(ctx->embedding.length, static_cast<uint64_t>(fixture.V * fixture.E * 2));
    EXPECT_EQ(ctx->pool->size(), 1u);
  }
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(ModelContext, EmbeddingTableChoiceAndDescrambledPartialTable) {
  write_model("tables");
  npufixture::write_file(dir + "/alt.bin", std::string(64, 'a'));
  std::string plain(100, '\0');
  // plain is 100 known bytes, and dec.bin stores them scrambled. A loaded dec table has to come
  // back equal to plain.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  std::string scrambled = plain;
  descrambleModelGraph(&scrambled[0], scrambled.size(), kDescrambleSeed);
  npufixture::write_file(dir + "/dec.bin", scrambled);
  cfg.context_suffix = "";
  cfg.param_files = "tlm_2_of_3, tlm_kv_2_of_3, tlm_3_of_3, tlm_kv_3_of_3";
  cfg.bin_files = "part_2.bin, part_3.bin";
  const struct {
    const char *table, *alt, *dec;
    std::string mapped;
    bool dec_loaded;
  } cases[] = {
      {"embedding.bin", nullptr, nullptr, dir + "/embedding.bin", false},
      {"embedding.bin", "missing.bin", "dec.bin", dir + "/embedding.bin", true},
      {"embedding.bin", "alt.bin", "missing_dec.bin", dir + "/alt.bin", false},
      {nullptr, nullptr, "dec.bin", "", false},
  };
  // The cases cover four choices. With only the table named, the table is mapped. A missing alt
  // falls back to the table, and the dec file loads. An existing alt is mapped instead, and a
  // missing dec file is logged but not fatal. With no table nothing is mapped, and the dec file is
  // not loaded either.
  for (const auto& c : cases) {
    nolktest::LogCapture log;
    cfg.embedding_table = c.table;
    cfg.embedding_table_alt = c.alt;
    cfg.embedding_table_dec = c.dec;
    auto ctx = context();
    ASSERT_EQ(ctx->init_context(), 1) << log.dump();
    EXPECT_EQ(ctx->embedding_path, c.mapped);
    // An address exists exactly when a path is expected.
    EXPECT_EQ(ctx->embedding.address != nullptr, !c.mapped.empty());
    EXPECT_EQ(ctx->embd_tbl_dec.size(), c.dec_loaded ? plain.size() : 0u);
    if (c.dec_loaded) {
      EXPECT_EQ(std::string(ctx->embd_tbl_dec.begin(), ctx->embd_tbl_dec.end()), plain);
    }
    if (c.dec != nullptr && std::string(c.dec) == "missing_dec.bin") {
      EXPECT_TRUE(log.contains("init_context: cannot open file " + dir + "/missing_dec.bin"));
    }
  }
}

TEST_F(ModelContext, ContextLengthVariantsLoadSixGraphsPerPart) {
  write_model("variants");
  // Each variant description is the plain one under its own graph name, which the serialized file of
  // its part then holds too.
  for (const char* name : {"tlm_2_of_3", "tlm_kv_2_of_3", "tlm_3_of_3", "tlm_kv_3_of_3"}) {
    const std::string base = name;
    // The part digit comes from the name. tlm_2_of_3 has 10 characters, so position 4 holds 2.
    // tlm_kv_2_of_3 has 13, so position 7 holds 2.
    const std::string bin = dir + "/part_" + base.substr(base.size() - 6, 1) + ".bin";
    const std::string bytes = npufixture::read_file(bin);
    // The serialized file is 8 header bytes, a 4-byte length, then JSON starting at byte 12.
    nlohmann::json j = nlohmann::json::parse(bytes.substr(12));
    const std::string text = npufixture::read_file(dir + "/" + base + ".param");
    for (const std::string n : {"2048", "1024", "512"}) {
      std::string copy = text;
      // 11 is the length of graph_name:, so the replacement covers the whole old name.
      copy.replace(copy.find("graph_name:" + base), 11 + base.size(), "graph_name:" + base + "_" + n);
      npufixture::write_file(dir + "/" + base + "-" + n + "c.param", copy);
      // The variant's graph entry copies the base graph under the new name.
      j["graphs"][base + "_" + n] = j["graphs"][base];
    }
    const std::string dumped = j.dump();
    const uint32_t len = static_cast<uint32_t>(dumped.size());
    // The file is rewritten with the new length. The decode param of the same part later reads
    // this result, so the part's file ends up with the variants of both graphs.
    npufixture::write_file(bin, bytes.substr(0, 8) + std::string(reinterpret_cast<const char*>(&len), 4) + dumped);
  }
  cfg.context_suffix = "512c";
  cfg.param_files = "tlm_2_of_3, tlm_kv_2_of_3, tlm_3_of_3, tlm_kv_3_of_3";
  cfg.bin_files = "part_2.bin, part_3.bin";
  cfg.embedding_table = "embedding.bin";
  nolktest::LogCapture log;
  auto ctx = context();
  ASSERT_TRUE(ctx->valid());
  // The 512c suffix sets ctx_len to 512, and the loaded graph below is the one named in the -512c
  // param file.
  EXPECT_EQ(ctx->ctx_len, 512);
  EXPECT_EQ(ctx->base_graph_id, 4);
  ASSERT_EQ(ctx->init_context(), 1) << log.dump() << testing::PrintToString(npu_sim::errors());
  EXPECT_EQ(ctx->models[0]->graph_name(0), "tlm_2_of_3_512");
  // Graph id 4 is the 512 prefill graph; the inputs are unwritten, so only which graph ran matters.
  ctx->models[0]->forward(0);
  // Only the 512 variant ran; its 2048 and 1024 siblings have no executions.
  EXPECT_EQ(npu_sim::counters("tlm_2_of_3_512").executions, 1);
  EXPECT_EQ(npu_sim::counters("tlm_2_of_3_2048").executions, 0);
  EXPECT_EQ(npu_sim::counters("tlm_2_of_3_1024").executions, 0);
}

TEST_F(ModelContext, LoadFailuresStopTheLoad) {
  write_model("failing");
  cfg.context_suffix = "";
  cfg.param_files = "tlm_2_of_3, tlm_kv_2_of_3, tlm_3_of_3, tlm_kv_3_of_3";
  cfg.bin_files = "part_2.bin, part_3.bin";
  cfg.embedding_table = "embedding.bin";
  {
    nolktest::LogCapture log;
    // The injected errno, 3, shows in the log. part_2.bin is the first pair loaded, so its failure
    // ends init_context with 0.
    npu_sim::fail_next("init_weights_shared", 1, 3);
    auto ctx = context();
    EXPECT_EQ(ctx->init_context(), 0);
    EXPECT_TRUE(log.contains("nolk_htp_load_model_shared: nolk_npu_init_weights_shared failed, errno: 3"));
    EXPECT_TRUE(log.contains("load_sbin_shared: fail to load shared: sbin(" + dir + "/part_2.bin), param0(" + dir +
                             "/tlm_2_of_3.param), param1(" + dir + "/tlm_kv_2_of_3.param)"));
    EXPECT_TRUE(log.contains("init_context: load_sbin_shared failed"));
    void* handle = nullptr;
    // A null argument is refused with its own message.
    EXPECT_EQ(ctx->load_sbin_shared(&handle, nullptr, "a", "b"), 0);
    EXPECT_TRUE(log.contains("load_sbin_shared: input arg is nullptr"));
  }
  {
    // The second part's decode graph names its hidden-state input otherwise.
    nolktest::LogCapture log;
    const std::string path = dir + "/tlm_kv_3_of_3.param";
    const std::string original = npufixture::read_file(path);
    std::string renamed = original;
    const std::string name = "config h2_Add_output_0***";
    // The fixture has to contain this name, or the replace below would be given npos.
    ASSERT_NE(renamed.find(name), std::string::npos);
    renamed.replace(renamed.find(name), name.size(), "config h2_hidden_in***");
    npufixture::write_file(path, renamed);
    auto ctx = context();
    EXPECT_EQ(ctx->init_context(), 0);
    EXPECT_TRUE(log.contains("setup_ios: no hidden-state pair between graph tlm_kv_2_of_3 and graph tlm_kv_3_of_3"))
        << log.dump();
    EXPECT_TRUE(log.contains("init_context: failed to setup every io-tensor in context"));
    // Restores the file so later blocks load an intact model.
    npufixture::write_file(path, original);
  }
  {
    nolktest::LogCapture log;
    // cfg carries over between blocks; the next block sets the table back.
    cfg.embedding_table = "nothing.bin";
    auto ctx = context();
    EXPECT_EQ(ctx->init_context(), 0);
    EXPECT_TRUE(log.contains("Model path " + dir + "/nothing.bin dose not exist.."));
    EXPECT_TRUE(log.contains("init_context: mmap file " + dir + "/nothing.bin failed"));
  }
  {
    nolktest::LogCapture log;
    cfg.embedding_table = "embedding.bin";
    cfg.bin_files = "part_2.bin";
    auto ctx = context();
    EXPECT_EQ(ctx->init_context(), 0);
    EXPECT_TRUE(log.contains("init_context: 4 param files do not pair with 1 serialized files"));
  }
  {
    nolktest::LogCapture log;
    // bin_files still lists one file from the block above. A missing param file makes the context
    // invalid at construction, and init_context then refuses.
    cfg.param_files = "tlm_2_of_3, nothing";
    auto ctx = context();
    EXPECT_FALSE(ctx->valid());
    EXPECT_EQ(ctx->init_context(), 0);
    EXPECT_TRUE(log.contains("init_context: llama_model_context is not valid"));
  }
  // None of the failed loads leaves a handle behind.
  EXPECT_EQ(npu_sim::live_handles(), 0);
}


class SharedPair : public ModelContext {
 protected:
  void SetUp() override {
    ModelContext::SetUp();
    write_model("pair");
    cfg.context_suffix = "";
    cfg.param_files = "tlm_2_of_3, tlm_kv_2_of_3, tlm_3_of_3, tlm_kv_3_of_3";
    cfg.bin_files = "part_2.bin, part_3.bin";
    cfg.embedding_table = "embedding.bin";
  }
};

TEST_F(SharedPair, RegistrationMovesBetweenThePairsGraphs) {
  nolktest::LogCapture log;
  auto ctx = context();
  ASSERT_EQ(ctx->init_context(), 1);
  // models[0] is part 2 here: graph 0 is its prefill graph and graph 1 its decode graph.
  llama_model_shared& model = *ctx->models[0];
  // Loading registered the prefill graph: registering it again without deregistering is refused.
  EXPECT_EQ(model.deregister_io_tensors(0), 1);
  // Moving registration to the other graph succeeds after a deregister, in either direction.
  EXPECT_EQ(model.register_io_tensors(1), 1);
  EXPECT_EQ(model.deregister_io_tensors(1), 1);
  EXPECT_EQ(model.register_io_tensors(0), 1);
  EXPECT_TRUE(model.valid());

  npu_sim::fail_next("exec", 1, 5);
  // After the injected exec error, both forward and init_apply_lora report failure.
  EXPECT_EQ(model.forward(0), 0);
  EXPECT_TRUE(log.contains("forward: graph(tlm_2_of_3) execute weights-shared failed"));
  EXPECT_EQ(model.init_apply_lora(0, {}, 0), 0);
  EXPECT_TRUE(log.contains("init_apply_lora: graph(tlm_2_of_3) execute apply_lora failed"));

  // Registering graph 0 while it is already registered fails and marks the pair invalid, after
  // which forward refuses.
  EXPECT_EQ(model.register_io_tensors(0), 0);
  EXPECT_TRUE(log.contains("register_io_tensors: graph(tlm_2_of_3) register ion tensors failed"));
  EXPECT_FALSE(model.valid());
  EXPECT_EQ(model.forward(0), 0);
  EXPECT_TRUE(log.contains("forward: shared llama model is not valid"));
  // An invalid pair still holds its loaded graphs: releasing frees them.
  EXPECT_EQ(npu_sim::live_handles(), 2);
  // Release frees this part's one handle, taking the count from 2 to 1; the other part keeps its
  // handle. A second release still returns 1.
  EXPECT_EQ(model.release(), 1);
  EXPECT_EQ(npu_sim::live_handles(), 1);
  EXPECT_EQ(model.release(), 1);
}

TEST_F(SharedPair, TensorWithoutBufferIsNotRegistered) {
  nolktest::LogCapture log;
  auto ctx = context();
  ASSERT_EQ(ctx->init_context(), 1);
  // A kv graph input that no binding reached.
  ctx->graphs.graphs.input_tensors["tlm_kv_2_of_3"].back().buffer = nullptr;
  llama_model_shared& model = *ctx->models[0];
  // Registration names the tensor that has no buffer and fails for the whole graph.
  EXPECT_EQ(model.register_io_tensors(1), 0);
  EXPECT_TRUE(log.contains("register_io_tensors: tensor past_value_1_in has no ion-buffer")) << log.dump();
  EXPECT_TRUE(log.contains("register_io_tensors: graph(tlm_kv_2_of_3) register ion tensors failed"));
}

TEST_F(SharedPair, InputsOnlyRegistrationFollowsTheWrapperVersion) {
  for (const char* version : {"1.0.2.2", "1.0.1.5"}) {
    npu_sim::set_htp_version(version);
    nolktest::LogCapture log;
    auto ctx = context();
    ASSERT_EQ(ctx->init_context(), 1);
    const bool inputs_only = std::string(version) == "1.0.2.2";
    EXPECT_EQ(inputs_only_supported, inputs_only);
    EXPECT_TRUE(log.contains(std::string("llama_model_context: nolknpu-version: ") + version +
                             (inputs_only ? ", supporting" : ", not supporting") + " reg-dereg inputs-only"));
    llama_model_shared& model = *ctx->models[1];
    // Deregistering and registering inputs succeed under both versions.
    EXPECT_EQ(model.deregister_inputs(0), 1) << testing::PrintToString(npu_sim::errors());
    EXPECT_EQ(model.register_inputs(0), 1) << testing::PrintToString(npu_sim::errors());
  }
  // Leaves the simulator on the supporting version after the loop.
  npu_sim::set_htp_version("1.0.2.2");
}

TEST_F(SharedPair, PerHeadCacheTensors) {
  // per_head is set before write_model so that the fixture writes per-head tensors.
  fixture.per_head = true;
  write_model("per_head");
  auto ctx = context();
  ASSERT_EQ(ctx->init_context(), 1) << testing::PrintToString(npu_sim::errors());
  EXPECT_EQ(ctx->cfg.bundle_mode, 0);
  const auto& keys = ctx->kv.kv_key_inputs.at("tlm_kv_3_of_3");
  // Part 3's decode graph has 2 layers x 2 heads = 4 keys, sorted by layer and then head.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[1].name, "past_key_2_h1_in");
  // Part 3 starts at layer 2: two layers of two heads of d x (K - 1) before it.
  const int head_bytes = fixture.d * (fixture.K - 1);
  EXPECT_EQ(keys[0].buffer_offset, 2 * 2 * head_bytes);
  // keys[1], layer 2 head 1, sits at head window 2 x 2 + 1 = 5.
  EXPECT_EQ(keys[1].buffer_offset, 5 * head_bytes);
}

TEST(MappedFile, FailuresAreReported) {
  nolktest::LogCapture log;
  mapped_file f;
  const std::string dir = npufixture::fixture_dir("mapping");
  // A missing path and a directory are each refused with their own message, and address stays
  // null.
  EXPECT_EQ(map_model_file(dir + "/none.bin", f), 0);
  EXPECT_TRUE(log.contains("Model path " + dir + "/none.bin dose not exist.."));
  EXPECT_EQ(map_model_file(dir, f), 0);
  EXPECT_TRUE(log.contains("Model path " + dir + " is not a regular file."));
  EXPECT_EQ(f.address, nullptr);
  npufixture::write_file(dir + "/table.bin", "0123456789");
  // A 10-byte file maps with its length and content, and unmapping clears address.
  ASSERT_EQ(map_model_file(dir + "/table.bin", f), 1);
  EXPECT_EQ(f.length, 10u);
  EXPECT_EQ(std::string(static_cast<const char*>(f.address), 10), "0123456789");
  EXPECT_EQ(unmap_model_file(dir + "/table.bin", f), 1);
  EXPECT_EQ(f.address, nullptr);
}


TEST_F(SharedPair, TokenIdInputsAndAnEmbeddingTableDoNotMix) {
  fixture.input_ids = true;
  write_model("input_ids");
  // The same token-id model runs once with a table and once without.
  for (const char* table : {"embedding.bin", static_cast<const char*>(nullptr)}) {
    nolktest::LogCapture log;
    cfg.embedding_table = table;
    auto ctx = context();
    if (table != nullptr) {
      EXPECT_EQ(ctx->init_context(), 0);
      EXPECT_TRUE(log.contains("setup_ios: using embedding table is conflicting with using embedding model"));
      EXPECT_TRUE(log.contains("init_context: failed to setup every io-tensor in context"));
    } else {
      ASSERT_EQ(ctx->init_context(), 1) << log.dump();
      // Without a table, the token-id inputs of part 2's two graphs are collected and there are no
      // embedding inputs.
      EXPECT_EQ(ctx->roles.input_ids_tensors.size(), 2u);
      EXPECT_TRUE(ctx->roles.embedding_inputs.empty());
      // Part 2's output hidden state feeds part 3's input in both passes.
      ASSERT_EQ(ctx->roles.hs_pairs[kDecodePass].size(), 1u);
      // The decode pair's output side is part 2's hidden-state output, h2_Add_output_0.
      EXPECT_EQ(ctx->roles.hs_pairs[kDecodePass][0].first.name, "h2_Add_output_0");
      EXPECT_EQ(ctx->roles.logits_tensors.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace qel
