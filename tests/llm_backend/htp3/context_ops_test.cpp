// Model context operations over a loaded fixture: cache update batches and their gates, logits rows,
// LoRA files per part, reset of the model tensors and release order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "llm_backend/htp/kv_patch_shift.h"
#include "llm_backend/htp/llama_model_context.h"
#include "llm_backend/htp/quantized_io.h"
#include "npu_sim/sim_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_model_writer.h"

namespace qel {
namespace {

class ContextOps : public ::testing::Test {
 protected:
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
    cfg.context_suffix = "";
    cfg.embedding_table = "embedding.bin";
  }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }

  // Loads the fixture with part 3 listed (and bound) before part 2, which runs first.
  std::unique_ptr<llama_model_context> load(const std::string& name) {
    dir = npufixture::fixture_dir(name);
    files = npufixture::write_htp_model(dir, fixture);
    cfg.model_dir = dir.c_str();
    cfg.param_files = "tlm_3_of_3, tlm_kv_3_of_3, tlm_2_of_3, tlm_kv_2_of_3";
    cfg.bin_files = "part_3.bin, part_2.bin";
    auto ctx = std::make_unique<llama_model_context>(cfg, &cache);
    EXPECT_TRUE(ctx->valid());
    EXPECT_TRUE(cache.init_compact(*ctx->kv_geometry_block(), 0, 0));
    EXPECT_EQ(ctx->init_context(), 1) << testing::PrintToString(npu_sim::errors());
    return ctx;
  }

  static int32_t offset_of(llama_model_context& ctx, const std::string& graph, const char* name) {
    for (const graph_tensor& t : ctx.graphs.graphs.input_tensors[graph])
      if (t.name.find(name) != std::string::npos) return t.buffer_offset;
    return -1;
  }

  npufixture::HtpModelConfig fixture;
  npufixture::HtpModelFiles files;
  std::string dir;
  kv_cache cache;
  llama_context_config cfg;
};

TEST_F(ContextOps, BatchesCoverEachGraphsBoundLayersWhateverTheRunOrder) {
  auto ctx = load("jobs_layers");
  ASSERT_EQ(ctx->cfg.bundle_mode, 1);
  const struct {
    Status status;
    const char* graph;
    int32_t cursor_after, jobs;
  } cases[] = {
      // tlm_2 runs first but was bound to layers 2..3: the cursor follows the binding, not the run.
      // Prefill outputs (K rows) and windows (K - 1 rows) differ in stride: the prompt pass relays
      // them itself once every graph has run, so no jobs.
      {kPromptPass, "tlm_2_of_3", 0, 0},
      {kDecodePass, "tlm_kv_2_of_3", 4, 5},  // two layers x (values, keys) + the zero-copy shift
      {kDecodePass, "tlm_kv_3_of_3", 2, 5},
      {kPatchPass, "tlm_kv_2_of_3", 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::function<void()>> jobs;
    int32_t cursor = 0;
    EXPECT_EQ(ctx->construct_kvcache_update_tasks_compact(c.status, c.graph, 1, cursor, jobs, false, true, 0), c.jobs)
        << c.graph;
    EXPECT_EQ(cursor, c.cursor_after) << c.graph;
  }
}

TEST_F(ContextOps, ZeroCopySlackExhaustionIsRefused) {
  auto ctx = load("jobs_slack");
  const int32_t window = static_cast<int32_t>(ctx->kv.kv_key_inputs.at("tlm_kv_2_of_3")[0].dims[3]);
  std::vector<std::function<void()>> jobs;
  int32_t cursor = 0;
  ctx->shift_total = window - 1;
  EXPECT_TRUE(ctx->zero_copy_room(1));
  EXPECT_EQ(ctx->construct_kvcache_update_tasks_compact(kDecodePass, "tlm_kv_2_of_3", 1, cursor, jobs, false, true, 0),
            5);
  ctx->shift_total = window;
  EXPECT_FALSE(ctx->zero_copy_room(1));
  nolktest::LogCapture log;
  jobs.clear();
  EXPECT_EQ(ctx->construct_kvcache_update_tasks_compact(kDecodePass, "tlm_kv_2_of_3", 1, cursor, jobs, false, true, 0),
            -1);
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(
      log.contains("construct_kvcache_update_tasks_compact: graph tlm_kv_2_of_3's zero-copy window is "
                   "exhausted (shift " +
                   std::to_string(window + 1) + " of " + std::to_string(window) + ")"))
      << log.dump();
}

TEST_F(ContextOps, NextDecodeWaitsForTheGraphsJobsIncludingTheShift) {
  fixture.strict = true;
  auto ctx = load("jobs_gate");
  ctx->status = kDecodePass;
  const int32_t key0 = offset_of(*ctx, "tlm_kv_2_of_3", "past_key");
  const int32_t value0 = offset_of(*ctx, "tlm_kv_2_of_3", "past_value");
  // Delay hook: the single worker is held busy, so the batch cannot start yet.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ctx->pool->EnqueueBatch({[released] { released.wait(); }});
  int32_t cursor = 0;
  ASSERT_TRUE(ctx->submit_update_tasks(kDecodePass, "tlm_kv_2_of_3", 1, cursor, false, true));
  EXPECT_FALSE(ctx->m_lock.at("tlm_kv_2_of_3")->is_open());
  EXPECT_TRUE(ctx->m_lock.at("tlm_kv_3_of_3")->is_open());
  EXPECT_EQ(ctx->pending_jobs.at("tlm_kv_2_of_3")->load(), 5);
  auto second = std::async(std::launch::async, [&] {
    ctx->m_lock.at("tlm_kv_2_of_3")->pass();
    return offset_of(*ctx, "tlm_kv_2_of_3", "past_key");
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(second.get(), key0 + 1);  // the shift job had run when the gate opened
  EXPECT_EQ(offset_of(*ctx, "tlm_kv_2_of_3", "past_value"), value0 + fixture.d);
  EXPECT_EQ(ctx->pending_jobs.at("tlm_kv_2_of_3")->load(), 0);
  EXPECT_TRUE(npu_sim::errors().empty()) << testing::PrintToString(npu_sim::errors());

  // Reset moves the windows back and hands the registration to the prefill graphs.
  ctx->shift_total = 1;
  ctx->reset_model_tensors();
  EXPECT_EQ(ctx->shift_total, 0);
  EXPECT_EQ(offset_of(*ctx, "tlm_kv_2_of_3", "past_key"), key0);
  EXPECT_EQ(offset_of(*ctx, "tlm_kv_2_of_3", "past_value"), value0);
}

// A decode graph's batch of three jobs on the single worker: the first is running (held until released),
// two are queued. Without bundle mode the reset drops the queued ones, waits for the running one and
// puts every counter and gate at rest, a stale closed gate included; with zero-copy bundles it waits
// until the batch's last job has opened the gate.
TEST_F(ContextOps, ResetThreadPoolBringsTheJobsToRest) {
  const struct {
    const char* name;
    uint8_t bundle_mode;
    int ran_at_return;
  } cases[] = {{"without bundle mode", 0, 1}, {"bundle mode with zero-copy", 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    npu_sim::reset();
    auto ctx = load("reset_pool");
    ASSERT_EQ(ctx->pool->size(), 1);
    ctx->cfg.bundle_mode = c.bundle_mode;
    ctx->status = kDecodePass;
    const std::string graph = "tlm_kv_2_of_3";
    BinaryGate* gate = ctx->m_lock.at(graph).get();
    std::atomic<int>* pending = ctx->pending_jobs.at(graph).get();
    if (c.bundle_mode == 0) {
      ctx->m_lock.at("tlm_2_of_3")->close();
      ctx->pending_jobs.at("tlm_2_of_3")->store(4);
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0}, ran{0};
    auto job = [&, gate, pending](bool holds) -> std::function<void()> {
      return [&, gate, pending, holds] {
        if (holds) {
          ++started;
          released.wait();
        }
        ++ran;
        if (pending->fetch_sub(1, std::memory_order_acq_rel) <= 1) gate->open();
      };
    };
    ctx->queue_update_tasks({{&graph, 3, 0}}, {job(true), job(false), job(false)}, false);
    ASSERT_FALSE(gate->is_open());
    while (started.load() == 0) std::this_thread::yield();
    auto reset = std::async(std::launch::async, [&] {
      ctx->reset_thread_pool();
      return ran.load();
    });
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(reset.get(), c.ran_at_return);
    ctx->pool->WaitForRunningJobs();
    EXPECT_EQ(ran.load(), c.ran_at_return);  // dropped jobs never run
    for (const auto& entry : ctx->m_lock) {
      if (c.bundle_mode == 0 || entry.first == graph) {
        EXPECT_TRUE(entry.second->is_open()) << entry.first;
      }
    }
    for (const auto& entry : ctx->pending_jobs) {
      if (c.bundle_mode == 0 || entry.first == graph) {
        EXPECT_EQ(entry.second->load(), 0) << entry.first;
      }
    }
  }
}

// A pass's batches that cannot be queued (the copy of the second graph's job fails) leave every gate
// open and every count as it was, and none of their jobs runs; a job that fails (here the shift job,
// whose registration is refused) reaches the step that waits on the gate, which refuses until a reset.
TEST_F(ContextOps, UpdateBatchesThatCannotBeQueuedOrFailReachTheirWaiter) {
  // Its copies fail once armed, as a copy that finds no memory would.
  struct FailingCopy {
    explicit FailingCopy(const bool* armed) : armed(armed) {}
    FailingCopy(const FailingCopy& o) : armed(o.armed) {
      if (*armed) throw std::bad_alloc();
    }
    void operator()() const {}
    const bool* armed;
  };
  auto ctx = load("jobs_refused");
  ctx->status = kDecodePass;
  const std::string first = "tlm_kv_3_of_3", graph = "tlm_kv_2_of_3";
  nolktest::LogCapture log;
  bool armed = false;
  std::atomic<int> ran{0};
  const std::vector<std::function<void()>> jobs = {[&ran] { ++ran; }, FailingCopy(&armed)};
  armed = true;
  EXPECT_FALSE(ctx->queue_update_tasks({{&first, 1, 0}, {&graph, 1, 0}}, jobs, false));
  ctx->pool->WaitForRunningJobs();
  EXPECT_EQ(ran.load(), 0);
  for (const std::string& g : {first, graph}) {
    EXPECT_TRUE(ctx->m_lock.at(g)->is_open()) << g;
    EXPECT_EQ(ctx->pending_jobs.at(g)->load(), 0) << g;
    EXPECT_TRUE(log.contains("submit_update_tasks: graph " + g + "'s kv-update-tasks were not queued")) << log.dump();
  }
  BinaryGate* gate = ctx->m_lock.at(graph).get();
  std::atomic<int>* pending = ctx->pending_jobs.at(graph).get();

  npu_sim::fail_next("register", 1, 7);
  int32_t cursor = 0;
  ASSERT_TRUE(ctx->submit_update_tasks(kDecodePass, graph, 1, cursor, false, true));
  EXPECT_FALSE(ctx->pass_gate(graph, "run_inference"));
  EXPECT_TRUE(gate->is_open());
  EXPECT_EQ(pending->load(), 0);
  EXPECT_TRUE(log.contains("run_inference: graph tlm_kv_2_of_3's kvcache update failed")) << log.dump();
  ctx->reset_thread_pool();
  EXPECT_TRUE(ctx->pass_gate(graph, "run_inference"));
}

TEST_F(ContextOps, LogitsRowRules) {
  auto ctx = load("logits");
  ASSERT_EQ(ctx->roles.logits_tensors.size(), 2u);
  graph_tensor& t = ctx->roles.logits_tensors[0];
  const uint32_t rows = t.dims[1];
  const size_t width = size_t{t.dims[2]} * t.dims[3];
  ASSERT_GE(rows, 4u);
  uint16_t* q = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(t.buffer->getPtr()) + t.buffer_offset);
  for (uint32_t r = 0; r < rows; ++r)
    for (size_t i = 0; i < width; ++i) q[r * width + i] = quantize_u16(static_cast<float>(r), t.scale, t.offset);
  const struct {
    int32_t patch;
    uint8_t left_padding;
    int n_tokens;
    int row;  // -1: refused
  } cases[] = {
      {0, 0, 3, 2}, {0, 0, 1, 0},  {0, 1, 1, static_cast<int>(rows) - 1},  {3, 0, 7, 0}, {3, 0, 6, 2},
      {3, 1, 5, 1}, {0, 0, 0, -1}, {0, 0, static_cast<int>(rows) + 1, -1},
  };
  std::vector<float> out(width);
  for (const auto& c : cases) {
    ctx->cfg.bert_patch_size = c.patch;
    ctx->cfg.left_padding = c.left_padding;
    std::fill(out.begin(), out.end(), -1.0f);
    EXPECT_EQ(ctx->get_dequant_logits(0, out.data(), c.n_tokens, out.size()), c.row >= 0 ? 1 : 0) << c.n_tokens;
    if (c.row >= 0) {
      EXPECT_NEAR(out[width - 1], static_cast<float>(c.row), t.scale) << c.n_tokens;
    }
  }
  ctx->cfg.bert_patch_size = 0;
  ctx->cfg.left_padding = 0;
  EXPECT_EQ(ctx->get_dequant_logits(0, out.data(), 1, width - 1), 0);  // no room for a row
  std::vector<float> all(rows * width, -1.0f);
  EXPECT_EQ(ctx->get_dequant_all_logits(0, all.data(), all.size()), 1);
  EXPECT_NEAR(all[(rows - 1) * width], static_cast<float>(rows - 1), t.scale);
  ctx->cfg.left_padding = 1;
  std::fill(all.begin(), all.end(), -1.0f);
  nolktest::LogCapture log;
  EXPECT_EQ(ctx->get_dequant_all_logits(0, all.data(), all.size()), 0);
  EXPECT_TRUE(log.contains("get_dequant_all_logits: all_logits does not support left_padding")) << log.dump();
  EXPECT_EQ(all[0], -1.0f);
}

TEST_F(ContextOps, LoraFilesGoToTheirPartsInGraphOrder) {
  fixture.lora = true;
  auto ctx = load("lora");
  // files.loras is in part order (2, 3), the order the graphs run in.
  EXPECT_EQ(ctx->apply_lora(files.loras), 1) << testing::PrintToString(npu_sim::errors());
  nolktest::LogCapture log;
  EXPECT_EQ(ctx->apply_lora({files.loras[1], files.loras[0]}), 0);
  EXPECT_TRUE(log.contains("apply_lora: graph tlm_2_of_3 forward inference failed")) << log.dump();
  EXPECT_TRUE(npu_sim::has_error("LoRA for part 3 applied to part 2"));
}

TEST_F(ContextOps, ReleaseStopsThePoolBeforeFreeingBuffers) {
  auto ctx = load("release");
  const int fd = ctx->roles.io_buffers.front().getFd();
  std::promise<bool> alive;
  std::future<bool> seen = alive.get_future();
  std::promise<void> started;
  ctx->pool->EnqueueBatch({[&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    npu_sim::HeapBuffer b;
    alive.set_value(npu_sim::heap_buffer(fd, &b));
  }});
  started.get_future().wait();
  nolktest::LogCapture log;
  ctx.reset();
  EXPECT_TRUE(seen.get());
  EXPECT_TRUE(log.contains("~llama_model_context: releasing llama-model-context resources"));
  EXPECT_TRUE(log.contains("~llama_model_context: graph tlm_3_of_3 and tlm_kv_3_of_3 released")) << log.dump();
  EXPECT_TRUE(log.contains("~llama_model_context: graph tlm_2_of_3 and tlm_kv_2_of_3 released"));
  EXPECT_EQ(npu_sim::live_handles(), 0);
  npu_sim::HeapBuffer b;
  EXPECT_FALSE(npu_sim::heap_buffer(fd, &b));
}

TEST_F(ContextOps, PatchShiftRefusesWhatItCannotPlace) {
  auto ctx = load("patch_shift");
  cache.short_len = 2;  // a patch cache: window K, patches of 2
  auto* k = static_cast<uint8_t*>(cache.k_cache_[0].getPtr());
  std::fill(k, k + cache.k_cache_[0].size(), uint8_t{7});
  const struct {
    Status status;
    int32_t n;
    int32_t result;
    const char* message;
  } cases[] = {
      {kPatchPass, 1024, 0, "shift_and_concat_compact: input sequence(len: 1024) reaches max-length(1024)"},
      {kPatchPass, 3, 0, "shift_and_concat_compact: cache of window 8 and patch 2 cannot take 3 rows"},
      {kPatchPass, 0, 0, "shift_and_concat_compact: cache of window 8 and patch 2 cannot take 0 rows"},
      {kDecodePass, 2, 1, "shift_and_concat_compact: cache reorder finished"},
  };
  for (const auto& c : cases) {
    nolktest::LogCapture log;
    EXPECT_EQ(shift_and_concat_compact(cache, c.status, c.n, false, true, true, 0), c.result) << c.n;
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_EQ(std::count(k, k + cache.k_cache_[0].size(), uint8_t{7}), static_cast<long>(cache.k_cache_[0].size()));
  }
}

}  // namespace
}  // namespace qel
