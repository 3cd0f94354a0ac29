// The adapter operations of the 3B backend: switching with and without a JSON configuration, the
// adapter buffers and their weights, every refused request, releasing the adapter and returning to a
// plain model variant.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_lora_weights.h"
#include "llm_backend/apu/dmabuf.h"
#include "qel_base.h"
#include "tests/llm_backend/apu3b/backend_fixture.h"

namespace {

using apu3btest::lora_file_bytes;

class Lora3B : public apu3btest::BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    config_ = apu3btest::json_config();
  }

  // A JSON model folder with the adapter's weights files in its own directory.
  void write_json_model() {
    model_dir_ = apu3btest::json_model_dir("lora_json", config_);
    files_.trigger = model_dir_ + "/trigger";
    files_.shrink = model_dir_ + "/shrink";
    lora_dir_ = model_dir_ + "/adapters";
    std::system(("mkdir -p '" + lora_dir_ + "'").c_str());
    std::vector<uint32_t> sections;
    for (int j = 0; j < 28; ++j) sections.push_back(static_cast<uint32_t>(module_sizes()[j % 14]));
    for (const char* name : {"/lw0.bin", "/lw1.bin"})
      std::ofstream(lora_dir_ + name, std::ios::binary) << lora_file_bytes(1, sections);
  }

  std::vector<int64_t> module_sizes() const {
    qel::apu_lora_dims d;
    d.intermediate_size = 6;
    d.hidden_size = 4;
    d.kv_cache_size = 2;
    d.lora_rank = 2;
    return qel::lora_target_module_sizes(d);
  }

  qel::LoRA_config request(const std::string& name = "style", const std::string& variant = "lv", int n_ctx = 32) {
    qel::LoRA_config c;
    c.name = name;
    c.lora_dir = lora_dir_;
    c.model_variant = variant;
    c.n_ctx = n_ctx;
    return c;
  }

  static size_t buffer_count(const qel::apu_llm_context_3b* ctx) {
    size_t n = 0;
    for (const auto& half : ctx->lora_buffers) n += half.size();
    return n;
  }

  nlohmann::json config_;
  std::string lora_dir_;
};

TEST_F(Lora3B, StartsTheAdapterFromItsJsonEntry) {
  write_json_model();
  auto backend = started(16);
  nolktest::LogCapture log;
  ASSERT_EQ(backend->start_lora(request()), 0) << log.dump();

  // The backend was rebuilt on the adapter's variant and context length.
  EXPECT_EQ(backend->params_record()->model_variant, "lv");
  EXPECT_EQ(backend->params_record()->n_ctx, 32);
  EXPECT_EQ(script_->load_model_variant, "lv");
  const qel::apu_llm_context_3b* ctx = backend->context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->n_ctx, 32);
  EXPECT_EQ(ctx->lora_name, "style");
  EXPECT_EQ(ctx->lora_configs.count("style"), 1u);
  const std::string d = lora_dir_ + "/";
  EXPECT_EQ(script_->paths, std::vector<std::string>{d + "lp0.dla|" + d + "lp1.dla|" + d + "ld0.dla|" + d + "ld1.dla"});
  EXPECT_EQ(script_->graph_loads, std::vector<std::string>{lora_dir_ + "|lv"});
  EXPECT_EQ(ctx->lora_weights_files, (std::vector<std::string>{d + "lw0.bin", d + "lw1.bin"}));
  for (const char* line : {"lora lora_name = style", "lora target_modules = 14", "lora lora_input_size = 28",
                           "start lora status.", "start lora successed,cost "})
    EXPECT_EQ(log.count(line), 1) << line;

  // Two halves of 28 buffers on the uncached heap, each holding its section of the weights file.
  ASSERT_EQ(ctx->lora_buffers.size(), 2u);
  for (const auto& half : ctx->lora_buffers) {
    ASSERT_EQ(half.size(), 28u);
    for (size_t j = 0; j < half.size(); ++j) {
      const size_t size = static_cast<size_t>(module_sizes()[j % 14]);
      npu_sim::HeapBuffer heap;
      ASSERT_TRUE(npu_sim::heap_buffer(half[j]->fd(), &heap));
      EXPECT_EQ(heap.heap, "mtk_mm-uncached");
      EXPECT_EQ(heap.size, size);
      EXPECT_EQ(std::string(static_cast<const char*>(half[j]->data()), size), std::string(size, char(j + 1)));
    }
  }

  // A second start of the same adapter keeps the variant and length it first started with.
  ASSERT_EQ(backend->start_lora(request("style", "other", 16)), 0);
  EXPECT_EQ(backend->params_record()->model_variant, "lv");
  EXPECT_EQ(backend->context()->n_ctx, 32);
}

TEST_F(Lora3B, WithoutJsonTheBuiltinAdapterIsUsed) {
  lora_dir_ = model_dir_ + "/adapters";
  auto backend = started();
  nolktest::LogCapture log;
  // No weights files: the buffers are made, then the first file fails to open.
  EXPECT_EQ(backend->start_lora(request()), 9);
  EXPECT_TRUE(log.contains("Failed to load Lora weights file: " + lora_dir_ + "/epoch_10_lora_weights_chunk_0.bin"))
      << log.dump();
  EXPECT_EQ(log.count("start_lora: lora merge dmabuf 0 alloc error."), 1);
  EXPECT_TRUE(script_->paths.empty());
  EXPECT_EQ(script_->graph_loads, std::vector<std::string>{lora_dir_ + "|lv"});
  const qel::apu_llm_context_3b* ctx = backend->context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->lora_dims.lora_input_size, 224);
  ASSERT_EQ(ctx->lora_buffers.size(), 1u);
  ASSERT_EQ(ctx->lora_buffers[0].size(), 224u);
  const std::vector<int64_t> builtin = qel::lora_target_module_sizes(qel::builtin_lora_dims());
  for (size_t j : {0u, 3u, 9u, 13u, 14u, 223u}) {
    npu_sim::HeapBuffer heap;
    ASSERT_TRUE(npu_sim::heap_buffer(ctx->lora_buffers[0][j]->fd(), &heap));
    EXPECT_EQ(heap.heap, "mtk_mm-uncached");
    EXPECT_EQ(heap.size, static_cast<uint64_t>(builtin[j % 14]));
  }
  // The partial buffers stay until the adapter is released.
  EXPECT_EQ(backend->release_lora(request()), 0);
  EXPECT_TRUE(backend->context()->lora_buffers.empty());
}

TEST_F(Lora3B, RefusedRequestsAndFailedSetUps) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(Json&)> config;                         // change to the adapter's JSON entry
    std::function<void(Lora3B&, qel::LoRA_config&)> arrange;  // after the backend started
    int result;
    std::string message;
  } cases[] = {
      {"empty name", nullptr, [](Lora3B&, qel::LoRA_config& r) { r.name.clear(); }, 9, ""},
      {"negative id", nullptr, [](Lora3B&, qel::LoRA_config& r) { r.id = -1; }, 9, ""},
      {"twelve target modules", [](Json& l) { l["target_modules"] = 12; }, nullptr, 9,
       "lora dim size: 14, not equal target modules size: 12"},
      {"unknown adapter", nullptr, [](Lora3B&, qel::LoRA_config& r) { r.name = "other"; }, 9,
       "lora_params_map don't find lora_name other"},
      {"graph name leaving the adapter folder", [](Json& l) { l["prompt_models"][1] = "../x.dla"; }, nullptr, 9,
       "Failed to parse config: prompt_models"},
      {"negative buffer count", [](Json& l) { l["lora_input_size"] = -3; }, nullptr, 9,
       "start_lora: lora merge dmabuf alloc error."},
      {"graphs fail to load", nullptr, [](Lora3B& t, qel::LoRA_config&) { t.script_->load_graph_result = 1; }, 9,
       "start_lora: nolk_load_model_internal failed"},
      {"buffer allocation fails", nullptr, [](Lora3B&, qel::LoRA_config&) { npu_sim::fail_next("alloc", 1, -1); }, 9,
       "start_lora: lora merge dmabuf alloc error."},
      {"weights file does not match", nullptr,
       [](Lora3B& t, qel::LoRA_config&) { std::ofstream(t.lora_dir_ + "/lw1.bin") << lora_file_bytes(1, {4}); }, 9,
       "start_lora: lora merge dmabuf 0 alloc error."},
      {"rebuild fails", nullptr, [](Lora3B&, qel::LoRA_config& r) { r.n_ctx = 24; }, 1, "start_lora:init failed!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    script_ = std::make_shared<apu3btest::EvalScript>();
    if (c.config) c.config(config_["llm_model"]["lora_params"][0]);
    write_json_model();
    auto backend = started(16);
    qel::LoRA_config r = request();
    if (c.arrange) c.arrange(*this, r);
    nolktest::LogCapture log;
    EXPECT_EQ(backend->start_lora(r), c.result);
    if (!c.message.empty()) {
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
    }
    EXPECT_EQ(backend->context() != nullptr, c.result != 1);
  }
  qel::APUBackend3B unconfigured(hooks());
  EXPECT_EQ(unconfigured.start_lora(request()), 2);
  EXPECT_EQ(unconfigured.config_default("tiny"), 2);
  EXPECT_EQ(unconfigured.release_lora(request()), 2);
}

TEST_F(Lora3B, ReleaseFreesTheBuffersAndRevertsToTheBaseGraphs) {
  write_json_model();
  auto backend = started(16);
  ASSERT_EQ(backend->start_lora(request()), 0);
  std::vector<int> fds;
  for (const auto& half : backend->context()->lora_buffers)
    for (const auto& b : half) fds.push_back(b->fd());

  nolktest::LogCapture log;
  EXPECT_EQ(backend->release_lora(request("")), 9);
  EXPECT_EQ(backend->release_lora(request("other")), 6);
  EXPECT_EQ(log.count(" lora release failed other."), 1) << log.dump();
  ASSERT_EQ(backend->release_lora(request()), 0);
  const qel::apu_llm_context_3b* ctx = backend->context();
  EXPECT_TRUE(ctx->lora_name.empty());
  EXPECT_TRUE(ctx->lora_configs.empty());
  EXPECT_TRUE(ctx->lora_buffers.empty());
  EXPECT_TRUE(ctx->lora_buffer_sizes.empty());
  npu_sim::HeapBuffer heap;
  for (int fd : fds) EXPECT_FALSE(npu_sim::heap_buffer(fd, &heap)) << fd;
  // The base graphs of the running context length come back in place of the adapted ones.
  const std::string d = model_dir_ + "/";
  EXPECT_EQ(script_->paths.back(), d + "p0_32.dla|" + d + "p1_32.dla|" + d + "d0_32.dla|" + d + "d1_32.dla");
  EXPECT_EQ(script_->graph_loads.back(), model_dir_ + "|lv");
  EXPECT_EQ(log.count("release_lora: release lora success\n"), 1);
  EXPECT_EQ(backend->release_lora(request()), 6);
}

TEST_F(Lora3B, ConfigDefaultRebuildsOnThePlainVariant) {
  write_json_model();
  auto backend = started(16);
  ASSERT_EQ(backend->start_lora(request()), 0);
  nolktest::LogCapture log;
  ASSERT_EQ(backend->config_default("plain"), 0) << log.dump();
  EXPECT_EQ(log.count("lora config_default status"), 1);
  EXPECT_EQ(script_->count("reset"), 1);
  EXPECT_EQ(backend->params_record()->model_variant, "plain");
  EXPECT_EQ(script_->load_model_variant, "plain");
  EXPECT_TRUE(backend->context()->lora_name.empty());
  EXPECT_TRUE(backend->context()->lora_buffers.empty());
  EXPECT_EQ(script_->live, 1);

  std::remove((model_dir_ + "/vocab.bin").c_str());
  EXPECT_EQ(backend->config_default("plain"), 1);
  EXPECT_EQ(log.count("config_default:init failed!"), 1);
  EXPECT_EQ(backend->context(), nullptr);
}

// The host may ask for the in-query flag or interrupt from another thread while an adapter switch or
// config_default destroys and rebuilds the context: the flags and their lock outlive every context.
// A stress run over many switches; the test below holds one call at the point where it can fail.
TEST_F(Lora3B, FlagsStayUsableWhileTheContextIsRebuilt) {
  write_json_model();
  auto backend = started(16);
  std::atomic<bool> done{false};
  std::thread host([&] {
    while (!done.load()) {
      backend->llm_interrupt();
      (void)backend->llm_inquery();
      backend->llm_continue();
    }
  });
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(backend->start_lora(request()), 0);
    EXPECT_EQ(backend->config_default("plain"), 0);
  }
  done = true;
  host.join();
  backend->llm_continue();
  // An empty callback is skipped: the answer still runs to its end.
  script_->steps = {{'h'}, {qel::llm_token_eos()}};
  EXPECT_EQ(backend->forward("q", false, nullptr, nullptr), 0);
  EXPECT_EQ(script_->count("decode"), 1);
  EXPECT_EQ(backend->llm_inquery(), 0);
}

// A host's flag call that has not yet locked the flags when an adapter switch or config_default
// destroys the context and fails to rebuild it: when it goes on it finds no context (a lock inside the
// context was reached through the missing context), and an interrupt meant for the gone context does
// not stop the next answer after a new init.
thread_local bool host_thread = false;

TEST_F(Lora3B, AFlagCallHeldAcrossAFailedRebuildFindsNoContext) {
  struct Case {
    const char* name;
    std::function<void(qel::APUBackend3B&)> call;  // the host's flag call
    bool switch_adapter;                           // the failing rebuild: start_lora, else config_default
    bool interrupted_before;                       // an interrupt set before the call
  } cases[] = {
      {"interrupt", [](qel::APUBackend3B& b) { b.llm_interrupt(); }, true, false},
      {"in-query", [](qel::APUBackend3B& b) { EXPECT_EQ(b.llm_inquery(), 0); }, false, false},
      {"continue", [](qel::APUBackend3B& b) { b.llm_continue(); }, true, true},
  };
  write_json_model();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<apu3btest::EvalScript>();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, go = false;
    qel::APUBackend3BHooks h = hooks();
    // Only the host's first call waits, before it locks; the backend's own calls pass.
    h.before_flag_lock = [&] {
      if (!host_thread) return;
      host_thread = false;
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    };
    qel::APUBackend3B backend(h);
    ASSERT_EQ(backend.init_base(params(16)), 0);
    if (c.interrupted_before) backend.llm_interrupt();

    std::thread host([&] {
      host_thread = true;
      c.call(backend);
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return held; });
    }
    script_->load_model_result = 1;
    EXPECT_EQ(c.switch_adapter ? backend.start_lora(request()) : backend.config_default("plain"), 1);
    EXPECT_EQ(backend.context(), nullptr);
    {
      std::lock_guard<std::mutex> lock(m);
      go = true;
    }
    cv.notify_all();
    host.join();
    EXPECT_FALSE(backend.is_interrupt());

    script_->load_model_result = 0;
    ASSERT_EQ(backend.init_base(params(16)), 0);
    script_->steps = {{'h'}, {qel::llm_token_eos()}};
    EXPECT_EQ(backend.forward("q", false, nullptr, nullptr), 0);
  }
}

}  // namespace
