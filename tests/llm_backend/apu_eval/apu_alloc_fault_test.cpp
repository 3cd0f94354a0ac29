// The 3B backend when an allocation fails: every allocation point of init_base (on a one-graph model,
// and on one of two halves, which loads under the performance lock; and every point of the runtimes' on
// a fresh host thread) and of forward on a backend warmed by a first forward made to fail in turn, once
// and from then on. Each call answers with its error code and nothing raised, or as a clean run, and
// leaves no lock held; a refused set-up says that memory ran out; the backend then answers as a clean
// one after a reset or a new init_base. The configuration probe and the 7B weights files refused for
// want of memory say so, and nothing after. Also the pieces that run on the pool's workers: a worker's log line, a row task and a
// pool job that cannot allocate neither raise on the worker nor leave the caller waiting. And an init
// whose NPU library did not open does not keep the next init from binding it (run alone: it needs a
// process that has not bound the library yet).
#include <android/log.h>
#include <android/log_capture.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kperfd/perf_lock_record.h"
#include "llm_backend/apu/apu_13b_backend.h"
#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_7b_backend.h"
#include "llm_backend/apu/apu_7b_model_context.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_model_config.h"
#include "llm_backend/apu/apu_row_sampler.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/thread_pool.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/llm_backend/apu7b/apu7b_fixture.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::AllocFault;
using nolktest::AllocWalk;
using nolktest::FaultMode;
using nolktest::FaultThreads;

// The error lines written while it is alive, kept without allocating: the call that writes them runs
// with an allocation failing.
class FaultLines {
 public:
  FaultLines() { android_log_set_sink(&FaultLines::sink, this); }
  ~FaultLines() { android_log_set_sink(nullptr, nullptr); }
  FaultLines(const FaultLines&) = delete;
  FaultLines& operator=(const FaultLines&) = delete;

  bool has(const char* text) const {
    const int n = std::min(count_.load(), kLines);
    for (int i = 0; i < n; ++i)
      if (std::strcmp(lines_[i], text) == 0) return true;
    return false;
  }

 private:
  static constexpr int kLines = 32;
  static void sink(int prio, const char*, const char* text, void* user) {
    auto* self = static_cast<FaultLines*>(user);
    if (prio != ANDROID_LOG_ERROR) return;
    const int i = self->count_.fetch_add(1);
    if (i < kLines) std::snprintf(self->lines_[i], sizeof(self->lines_[i]), "%s", text);
  }
  char lines_[kLines][160] = {};
  std::atomic<int> count_{0};
};

// After `prepare`, runs `call` with the nth allocation of the runtimes (the C library's, the C++
// runtime's, the loader's) failing, for n = 1, 2, … until none fails or `judge`, handed the point's
// error lines, says the walk has seen enough.
void eachRuntimePoint(const std::function<void()>& prepare, const std::function<void()>& call,
                      const std::function<bool(const FaultLines&)>& judge) {
  for (long n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "runtime allocation " << n);
    FaultLines lines;
    prepare();
    bool fired = false;
    {
      AllocFault fault(n, FaultMode::kOnce, FaultThreads::kThisThread, nolktest::FaultReach::kRuntimesOnly);
      call();
      fired = fault.fired();
    }
    if (!fired || judge(lines)) return;
  }
}

// A 3B model on the simulator described by a JSON configuration, the library not bound yet.
class Backend3BModel : public ::testing::Test {
 protected:
  void SetUp() override {
    npu_sim::reset();
    kperfd::reset();
    qel::output_reserve = 300;
    qel::max_output_len = 2;
    write(1);
  }

  // One graph (the plain evaluation) or two halves (the two-half evaluation, which loads under the
  // performance lock).
  void write(int parts) {
    npufixture::ApuModelConfig cfg = apuevaltest::small_config(2, 1);
    cfg.parts = parts;
    model_ = apuevaltest::write_model(parts == 1 ? "alloc_fault" : "alloc_fault_halves", cfg);
    apuevaltest::write_plain_config(model_.dir, model_.cfg, model_.files);
  }

  qel::APUBackend3BHooks hooks() const {
    qel::APUBackend3BHooks h;
    h.memory_pressure.trigger = model_.dir + "/trigger";
    h.memory_pressure.shrink = model_.dir + "/shrink";
    return h;
  }

  qel::llm_params params() const {
    qel::llm_params p;
    p.model_dir = model_.dir.c_str();
    p.model_variant = "plain";
    p.seed = 3;
    p.thread_count = 1;
    p.max_output_tokens = 16;
    p.n_ctx = model_.cfg.ML;
    p.power_level = 100;
    p.top_k = 40;
    p.top_p = 0.95f;
    p.temperature = 0.0f;
    p.repeat_penalty = 1.1f;
    return p;
  }

  // The answer's text and forward's code; a raised exception fails the test.
  static int forward(qel::APUBackend3B& backend, std::string* text) {
    text->clear();
    int rc = -1;
    EXPECT_NO_THROW(rc = backend.forward("Hello there.", true,
                                         [text](const std::string& piece, void*) { *text += piece; }, nullptr));
    return rc;
  }

  // The answer of a backend set up from nothing.
  std::string clean_answer() {
    qel::APUBackend3B backend(hooks());
    EXPECT_EQ(backend.init_base(params()), 0);
    std::string text;
    EXPECT_EQ(forward(backend, &text), 0);
    EXPECT_FALSE(text.empty());
    return text;
  }

  apuevaltest::EvalModel model_;
};

TEST_F(Backend3BModel, AnInitAfterAFailedLibraryOpenBindsTheLibrary) {
  qel::APUBackend3B backend(hooks());
  {
    // The device path of the library does not exist here.
    nolktest::LogCapture log;
    EXPECT_EQ(backend.init_base(params()), 1);
    EXPECT_TRUE(log.containsError(std::string("dlopen ") + qel::kApuNpuLibraryPath + " failed")) << log.dump();
  }
  // The library where this process finds it; the same backend then sets up and answers.
  ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY));
  ASSERT_EQ(backend.init_base(params()), 0);
  std::string text;
  EXPECT_EQ(forward(backend, &text), 0);
  EXPECT_EQ(text, clean_answer());
}

// The lines with which a refused init_base says that memory ran out, in the words of whoever failed: the
// backend's guards ("config" takes the parameters, "init" the rest), the steps that catch their own
// failure, the NPU library, the perf-lock client and the tokenizer; a weights loader the system could
// not start says what the system said.
const std::vector<std::string> kInitBaseRefusals = {
    "config: out of memory",
    "init: out of memory",
    "MTKJsonConfigParser::parseModelConfig: out of memory",
    "get_file_size: out of memory",
    "read_whole_file: out of memory",
    "make_rope_table: out of memory",
    "load weights: failed to start a thread: Resource temporarily unavailable",
    "nolk_npu_env_init: out of memory",
    "nolk_npu_init_mtk_large_common: out of memory",
    "nolk_CreateDmabufHeapBufferAllocator: out of memory",
    "nolk_DmabufHeapAlloc: out of memory",
    "perf_lock_acq: out of memory",
    "tokenizer_init: out of memory",
    "LlamaVocab::load: out of memory",
};

class Backend3BAllocFault : public Backend3BModel {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY)); }

  // `w` (its mode, reach and thread) walked over init_base of the model written last: a set-up that
  // answered 0 under a fault is used as it is; a refused one says memory ran out, answers nothing,
  // holds no context nor the performance lock, and is followed by a new init_base on the same backend.
  std::vector<nolktest::WalkResult> walkInitBase(AllocWalk w, bool both_modes) {
    const std::string clean = clean_answer();
    const qel::llm_params p = params();
    std::unique_ptr<qel::APUBackend3B> backend;
    std::string text;
    w.prepare = [&] {
      backend.reset();
      backend = std::make_unique<qel::APUBackend3B>(hooks());
    };
    w.run = [&] { return backend->init_base(p); };
    w.refusal_codes = {qel::LLM_FAILURE};
    w.refusal_lines = kInitBaseRefusals;
    w.kept = nolktest::keep([] { return kperfd::held(); });
    w.on_success = [&] {
      EXPECT_EQ(kperfd::held(), 0);
      EXPECT_EQ(forward(*backend, &text), 0);
      EXPECT_EQ(text, clean);
    };
    w.on_refusal = [&] {
      EXPECT_EQ(forward(*backend, &text), qel::LLM_NOT_INITIALISED);
      EXPECT_EQ(backend->context(), nullptr);
      ASSERT_EQ(backend->init_base(p), 0);
      EXPECT_EQ(forward(*backend, &text), 0);
      EXPECT_EQ(text, clean);
    };
    const std::vector<nolktest::WalkResult> walked =
        both_modes ? nolktest::walkAllocationsInBothModes(w) : std::vector<nolktest::WalkResult>{nolktest::walkAllocations(w)};
    for (const nolktest::WalkResult& mode : walked) EXPECT_GT(mode.refused, 0);
    RecordProperty(w.call + " allocations", static_cast<int>(walked[0].points));
    backend.reset();
    EXPECT_EQ(npu_sim::live_handles(), 0);
    return walked;
  }
};

// Both modes, on a one-graph model and on one of two halves.
TEST_F(Backend3BAllocFault, InitBaseRefusesAtEveryAllocationPointOrAnswersAsItIs) {
  for (int parts : {1, 2}) {
    SCOPED_TRACE(testing::Message() << parts << " part(s)");
    write(parts);
    AllocWalk w;
    w.call = parts == 1 ? "APU 3B init_base" : "APU 3B init_base, two halves";
    walkInitBase(w, true);
    if (parts == 2) {
      EXPECT_FALSE(kperfd::acquires().empty()) << "the two halves loaded without the lock";
    }
  }
}

// The host calls in from a thread of its own, and the C library allocates for the call too: a thread's
// first use of a thread-local with a destructor registers it, and a registration that finds no memory
// ends the process. The project's own points are walked above; here every point of the runtimes' (the
// open of the configuration probe among them).
TEST_F(Backend3BAllocFault, InitBaseOnAFreshHostThreadWithTheCLibrarysAllocationsCounted) {
  AllocWalk w;
  w.call = "APU 3B init_base, fresh host thread";
  w.reach = nolktest::FaultReach::kRuntimesOnly;
  w.fresh_thread = true;
  walkInitBase(w, false);
}

// The configuration probe's open of a JSON-configured model, refused for want of memory, refuses the
// set-up with its out-of-memory line (the walk above checks the line wherever the probe sits).
TEST_F(Backend3BAllocFault, TheConfigurationProbeRefusedForWantOfMemorySaysSo) {
  std::unique_ptr<qel::APUBackend3B> backend;
  int rc = 0;
  bool met = false;
  eachRuntimePoint([&] { backend = std::make_unique<qel::APUBackend3B>(hooks()); },
                   [&] { rc = backend->init_base(params()); },
                   [&](const FaultLines& lines) {
                     met = lines.has("init: out of memory");
                     if (met) EXPECT_EQ(rc, qel::LLM_FAILURE);
                     return met;
                   });
  EXPECT_TRUE(met) << "no runtime allocation failing refused the configuration probe";
}

// The 7B load, with each of the runtimes' allocations failing in turn: a weights file whose open was
// refused for want of memory says so, and is not then reported as a file that failed to open.
TEST_F(Backend3BAllocFault, A7BWeightsFileRefusedForWantOfMemoryIsNotReportedMissing) {
  const apu7btest::Model7b m = apu7btest::write_model_7b("alloc_fault_7b", apu7btest::small_7b_config());
  std::unique_ptr<qel::apu_llm_context_7b> ctx;
  int met = 0;
  eachRuntimePoint(
      [&] {
        ctx = std::make_unique<qel::apu_llm_context_7b>();
        ctx->model_dir = m.dir;
        ctx->npu_library_path = NPU_LIBRARY;
        ASSERT_FALSE(qel::load_model_param_7b(ctx.get(), m.dir));
      },
      [&] {
        try {
          qel::mtk_apu_load_model_7b(ctx.get(), (m.dir + "/7b_sorvu_embedding.bin").c_str());
        } catch (const std::bad_alloc&) {
          // the backend's guard reports it
        }
      },
      [&](const FaultLines& lines) {
        if (lines.has("get_file_size: out of memory")) {
          ++met;
          EXPECT_FALSE(lines.has("weights file0 open failed.") || lines.has("weights file1 open failed."));
        }
        return false;
      });
  ctx.reset();
  EXPECT_GT(met, 0) << "no weights file's open was refused for want of memory";
  EXPECT_EQ(kperfd::held(), 0);
}

// forward on a backend warmed by a first forward: each point starts from llm_reset, an answer given
// under a fault is the clean one, and a refusal is followed by llm_reset and the same request.
TEST_F(Backend3BAllocFault, ForwardRefusesAtEveryAllocationPointOrAnswersAsACleanRun) {
  const std::string clean = clean_answer();
  qel::APUBackend3B backend(hooks());
  ASSERT_EQ(backend.init_base(params()), 0);
  std::string text;
  ASSERT_EQ(forward(backend, &text), 0);
  ASSERT_EQ(text, clean);
  AllocWalk w;
  w.call = "APU 3B forward";
  w.prepare = [&] {
    ASSERT_EQ(backend.llm_reset(), 0);
    text.reserve(256);  // the pieces go into room made beforehand: the allocations walked are the backend's
  };
  w.run = [&] { return forward(backend, &text); };
  w.refusal_codes = {qel::LLM_EVAL_FAILED};
  w.on_success = [&] { EXPECT_EQ(text, clean); };
  w.afterwards = [&] {
    ASSERT_EQ(backend.llm_reset(), 0);
    EXPECT_EQ(forward(backend, &text), 0);
    EXPECT_EQ(text, clean);
  };
  const std::vector<nolktest::WalkResult> walked = nolktest::walkAllocationsInBothModes(w);
  for (const nolktest::WalkResult& mode : walked) EXPECT_GT(mode.refused, 0);
  RecordProperty("allocations", static_cast<int>(walked[0].points));
  // And a new set-up after the last point.
  ASSERT_EQ(backend.init_base(params()), 0);
  EXPECT_EQ(forward(backend, &text), 0);
  EXPECT_EQ(text, clean);
}

TEST(ApuFrameAllocFault, ARecordThatCannotBeMadeFailsInitBaseOfEveryBackend) {
  std::unique_ptr<qel::LLMBackend> backends[] = {std::make_unique<qel::APUBackend3B>(),
                                                 std::make_unique<qel::APUBackend7B>(),
                                                 std::make_unique<qel::APUBackend13B>()};
  qel::llm_params p;
  p.model_dir = "/nonexistent";
  for (auto& backend : backends) {
    int rc = -1;
    {
      AllocFault fault(1);  // the parameters record
      EXPECT_NO_THROW(rc = backend->init_base(p));
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(backend->forward("x", true, nullptr, nullptr), 2);
  }
}

TEST(ApuWorkerAllocFault, AWorkersLogLineDoesNotRaise) {
  // What a worker of the 3B pool logs when it pins itself, with no memory left for the line.
  const std::vector<int> cpus = {0};
  AllocFault fault(1, FaultMode::kFromThenOn);
  EXPECT_NO_THROW(qel::setSchedAffinity(cpus));
}

TEST_F(Backend3BAllocFault, ARowThatCannotAllocateFailsTheCallerRatherThanHangingIt) {
  auto ctx = apuevaltest::new_context(model_, 11, 1);
  std::vector<qel::half> logits(64);
  for (int k = 0; k < 64; ++k) logits[k] = static_cast<qel::half>((k % 5) * 0.25f);
  std::vector<int> history = {1, 2, 3};
  auto sample = [&] {
    return qel::llm_sample_top_k_top_p_v3<qel::half>(ctx.get(), logits.data(), 64, 1, history, 3, 40, 0.95, 0.8, 1.1);
  };
  // The caller's own allocations come first (the row is queued last), then the worker's.
  const long caller = nolktest::countAllocations([&] { sample(); });
  {
    AllocFault fault(caller + 1, FaultMode::kOnce, FaultThreads::kEveryThread);
    EXPECT_THROW(sample(), std::bad_alloc);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(sample().size(), 1u);
  apuevaltest::free_context(&ctx);
}

// The worker pool's own catches, walked on every thread: a batch whose copies cannot be made is refused
// whole, a job that throws is logged and its worker carries on; either way the next batch runs in full.
TEST(PoolAllocFault, ABatchIsRefusedOrRunsAndTheWorkersCarryOnAtEveryAllocationPoint) {
  qel::ThreadPool pool;
  ASSERT_TRUE(pool.Start(2, false, 0));
  std::atomic<int> finished{0}, done{0};
  // Too large to be kept inside a std::function, so each copy allocates; it allocates as it runs, and
  // counts itself finished however it ends.
  struct Job {
    std::atomic<int>* finished;
    std::atomic<int>* done;
    char room[32];
    void operator()() const {
      struct Finish {
        std::atomic<int>* n;
        ~Finish() { ++*n; }
      } finish{finished};
      std::vector<int> work(64, 1);
      if (work.back() == 1) ++*done;
    }
  };
  const std::vector<std::function<void()>> batch(3, Job{&finished, &done, {}});
  auto run_batch = [&] {
    finished = 0;
    done = 0;
    if (!pool.EnqueueBatch(batch)) return 1;
    while (finished.load() < 3) sched_yield();
    pool.WaitForRunningJobs();
    return done.load() == 3 ? 0 : 2;
  };
  AllocWalk w;
  w.call = "worker pool batch";
  w.threads = FaultThreads::kEveryThread;
  w.run = run_batch;
  w.refusal_codes = {1, 2};
  // The batch refused whole, or a job that threw on one of the two workers.
  w.refusal_lines = {"EnqueueBatch: cannot queue 3 jobs: out of memory", "ThreadLoop: thread-0 job failed: out of memory",
                     "ThreadLoop: thread-1 job failed: out of memory"};
  w.afterwards = [&] {
    EXPECT_EQ(run_batch(), 0);
    EXPECT_EQ(finished.load(), 3);  // nothing of a refused batch ran late
  };
  nolktest::walkAllocationsInBothModes(w);
}

}  // namespace
