// The HTP backends when memory runs out: every allocation point of the 3B backend's forward (on a
// backend warmed by a first forward, on the calling thread and then on any thread, the pool's workers
// included), every fourth of its init_base (every one with NOLK_WALK_WHOLE=1; also on a fresh host
// thread with the C library's allocations counted, for a built-in and a JSON configuration) and every
// point of the configuration reader made to fail in turn; the backend's calls also with memory gone for
// good from a point on. Each call answers with its code or as a clean run, a refused init_base says that
// memory ran out, no exception reaches the caller, no call waits for ever, and a new init_base or
// llm_reset then gives the answer a clean run gives. A context length whose window cannot be held is
// refused by init_base.
#include <android/log_capture.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "llm_backend/htp/htp_3b_backend.h"
#include "llm_backend/htp/qcom_json_config.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"

namespace {

using nolktest::AllocWalk;
using nolktest::FaultMode;
using nolktest::FaultThreads;

constexpr char kPrompt[] = "hello [|AI|]:";
constexpr int kSteps = 3;

std::unique_ptr<qel::LLMBackend> create(int id) { return std::unique_ptr<qel::LLMBackend>(qel::createLLMBackend(id)); }

// Bounds the calls made through it: one that has not returned after two minutes is a hang, which ends
// the program at once (the thread cannot be taken back); the walker's last line names the point. It runs
// the call on the caller's thread and allocates nothing, so the walked call's allocations stay its own.
class Bounded {
 public:
  Bounded() : watcher_([this] { watch(); }) {}
  ~Bounded() {
    stop_.store(true);
    watcher_.join();
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  template <class Call>
  auto operator()(Call call) -> decltype(call()) {
    struct Armed {
      std::atomic<long long>& deadline;
      ~Armed() { deadline.store(0); }
    } armed{deadline_};
    deadline_.store(now() + std::chrono::steady_clock::duration(std::chrono::minutes(2)).count());
    return call();
  }

 private:
  static long long now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  void watch() {
    while (!stop_.load()) {
      const long long deadline = deadline_.load();
      if (deadline != 0 && now() > deadline) {
        std::fprintf(stderr, "a backend call did not return\n");
        std::_Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::atomic<long long> deadline_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// The pieces forward streams, joined, or the code it returned.
struct Answer {
  int rc = -1;
  std::string text;
  bool operator==(const Answer& o) const { return rc == o.rc && text == o.text; }
};

// forward into `a`; the pieces go into the text's room, reserved beforehand, so that the walked
// forward's allocations are the backend's alone.
void forward_into(qel::LLMBackend& b, Answer* a) {
  a->rc = -1;
  a->text.clear();
  a->rc = b.forward(kPrompt, true, [](const std::string& s, void* text) { static_cast<std::string*>(text)->append(s); },
                    &a->text);
}

Answer answer(qel::LLMBackend& b) {
  Answer a;
  a.text.reserve(64);
  forward_into(b, &a);
  return a;
}

// Drops every log line while alive.
struct Silence {
  Silence() { android_log_set_sink([](int, const char*, const char*, void*) {}, nullptr); }
  ~Silence() { android_log_set_sink(nullptr, nullptr); }
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.rc << " \"" << a.text << "\""; }

// `cfg` scripted to answer the two bytes of `text` and then end the text.
npufixture::HtpModelConfig answering(npufixture::HtpModelConfig cfg, const char (&text)[3]) {
  cfg.script = {htptest::kBytes + text[0], htptest::kBytes + text[1]};
  cfg.script_base = static_cast<int>(htptest::tokens_of(kPrompt, true).size()) - 1;
  return cfg;
}

htptest::ModelDir answering_ok(const std::string& name, const npufixture::HtpModelConfig& cfg, const char* vocab) {
  return htptest::write_builtin_model(name, answering(cfg, "ok"), vocab);
}

// A model with a JSON configuration that answers "ok", beside a built-in one that answers "no": a set-up
// that took a configuration it had no memory to open for a missing one would load the other.
htptest::ModelDir answering_ok_by_json(const std::string& name) {
  const htptest::ModelDir other =
      htptest::write_builtin_model(name, answering(htptest::model_3b(), "no"), "llama-vocab-10w.bin");
  nlohmann::json config;
  htptest::ModelDir m = htptest::write_json_model("", answering(htptest::model_3b(), "ok"), &config, other.dir);
  npufixture::write_qcom_json_config(m.dir, config);
  return m;
}

// A refused set-up writes one of these: the entry's own line when an allocation threw, else the line of
// the step whose allocation failed (an open, the tokenizer, the platform's calls), or the loader's
// reason when it could not load the shared-memory library (a library that is not there reads
// "...: cannot open shared object file: No such file or directory").
const std::vector<std::string> kInitBaseLines = {
    "init_base: out of memory",
    "init: out of memory",  // the JSON configuration's probe
    "parseModelConfig: out of memory",
    "tokenizer_init: out of memory",
    "LlamaVocab::load: out of memory",
    "llama_model_context: out of memory",
    "parse_graph_info: out of memory",
    "rpcmem_alloc: out of memory",
    "nolk_npu_init_weights_shared: out of memory",
    "nolk_npu_register_ion_tensor_fd_shared: out of memory",
    "dlerror: /vendor/lib64/libcdsprpc.so: cannot open shared object file",
    "dlerror: /vendor/lib64/libcdsprpc.so: cannot create shared object descriptor",
    "dlerror: /vendor/lib64/libcdsprpc.so: cannot allocate symbol search list: Cannot allocate memory",
    "dlerror: /vendor/lib64/libcdsprpc.so: cannot allocate version reference table: Cannot allocate memory",
    "dlerror: /vendor/lib64/libcdsprpc.so: cannot allocate address lookup data: Cannot allocate memory",
};

class HtpAllocFault : public ::testing::Test {
 protected:
  void SetUp() override {
    npu_sim::reset();
    qel::htp_3b_max_output_len = 300;
  }

  Bounded bounded_;
};

// The 3B backend's model, and the answer of a clean set-up.
class Htp3BAllocFault : public HtpAllocFault {
 protected:
  void SetUp() override {
    HtpAllocFault::SetUp();
    model_ = answering_ok("alloc_fault_3b", htptest::model_3b(), "llama-vocab-10w.bin");
    params_ = htptest::greedy_params(model_.dir, 1024, kSteps);
    const Silence quiet;
    auto clean = create(qel::LLM_BACKEND_HTP_3B);
    ASSERT_EQ(clean->init_base(params_), 0);
    want_ = answer(*clean);
    ASSERT_EQ(want_, (Answer{0, "ok[end of text]"}));
  }

  // A walk of forward on a 3B backend warmed by a first forward: each point starts from llm_reset, and
  // a refusal is followed by llm_reset and the same request. Memory gone for good is walked at every
  // second point, to keep the program's time in bounds (NOLK_WALK_WHOLE=1 walks them all).
  void walkForward(FaultThreads threads, FaultMode mode) {
    auto b = create(qel::LLM_BACKEND_HTP_3B);
    ASSERT_EQ(bounded_([&] { return b->init_base(params_); }), 0);
    ASSERT_EQ(bounded_([&] { return answer(*b); }), want_);
    Answer got;
    AllocWalk w;
    w.call = "HTP 3B forward";
    w.threads = threads;
    w.mode = mode;
    w.stride = mode == FaultMode::kOnce ? 1 : 2;
    w.prepare = [&] {
      ASSERT_EQ(bounded_([&] { return b->llm_reset(); }), 0);
      got.text.reserve(64);
    };
    w.run = [&] {
      bounded_([&] { forward_into(*b, &got); });
      return got.rc;
    };
    w.refusal_codes = {qel::LLM_EVAL_FAILED};
    w.on_success = [&] { EXPECT_EQ(got, want_); };  // what failed was not needed for the answer
    w.afterwards = [&] {
      ASSERT_EQ(bounded_([&] { return b->llm_reset(); }), 0);
      EXPECT_EQ(bounded_([&] { return answer(*b); }), want_);
    };
    const nolktest::WalkResult walked = nolktest::walkAllocations(w);
    EXPECT_GT(walked.refused, 0);
    bounded_([&] { b.reset(); });
  }

  // A set-up that answered 0 under a fault is used as it is; a refused one answers nothing and is
  // followed by a new init_base on the same backend. The set-up makes some 1,900 allocations, each
  // point a set-up or two and a request: `w` gives the stride (NOLK_WALK_WHOLE=1 walks every point),
  // the mode, the reach and the thread.
  void walkInitBase(AllocWalk w, const qel::llm_params& params) {
    std::unique_ptr<qel::LLMBackend> b;
    w.call = "HTP 3B init_base";
    w.prepare = [&] { bounded_([&] { b = create(qel::LLM_BACKEND_HTP_3B); }); };
    w.run = [&] { return bounded_([&] { return b->init_base(params); }); };
    w.refusal_codes = {qel::LLM_FAILURE};
    w.refusal_lines = kInitBaseLines;
    w.on_success = [&] { EXPECT_EQ(bounded_([&] { return answer(*b); }), want_); };
    w.on_refusal = [&] {
      EXPECT_EQ(bounded_([&] { return b->forward(kPrompt, true, nullptr, nullptr); }), qel::LLM_NOT_INITIALISED);
      ASSERT_EQ(bounded_([&] { return b->init_base(params); }), 0);
      EXPECT_EQ(bounded_([&] { return answer(*b); }), want_);
    };
    const nolktest::WalkResult walked = nolktest::walkAllocations(w);
    EXPECT_GT(walked.refused, 0);
    bounded_([&] { b.reset(); });
  }

  htptest::ModelDir model_;
  qel::llm_params params_;
  Answer want_;
};

// Every fourth point with one allocation failing, every eighth with memory gone for good from there on.
TEST_F(Htp3BAllocFault, InitBaseOfThe3BBackendAtEveryFourthAllocationPoint) {
  for (FaultMode mode : {FaultMode::kOnce, FaultMode::kFromThenOn}) {
    AllocWalk w;
    w.mode = mode;
    w.stride = mode == FaultMode::kOnce ? 4 : 8;
    walkInitBase(w, params_);
  }
}

// The host calls in from a thread of its own, and the C library allocates for the call too: a thread's
// first use of a thread-local with a destructor registers it, and a registration that finds no memory
// ends the process. The project's own points are walked above; here every point of the runtimes'.
TEST_F(Htp3BAllocFault, InitBaseOnAFreshHostThreadWithTheCLibrarysAllocationsCounted) {
  AllocWalk w;
  w.reach = nolktest::FaultReach::kRuntimesOnly;
  w.fresh_thread = true;
  walkInitBase(w, params_);
}

// The same on a model with a JSON configuration: its probe and its reader open the file, and an open
// that found no memory refuses the set-up rather than pass for a missing file.
TEST_F(Htp3BAllocFault, InitBaseOfAJsonConfiguredModelOnAFreshHostThreadWithTheCLibrarysAllocationsCounted) {
  const htptest::ModelDir model = answering_ok_by_json("alloc_fault_json");
  const qel::llm_params params = htptest::greedy_params(model.dir, 1024, kSteps);
  {
    const Silence quiet;
    auto clean = create(qel::LLM_BACKEND_HTP_3B);
    ASSERT_EQ(clean->init_base(params), 0);
    ASSERT_EQ(answer(*clean), want_);
  }
  AllocWalk w;
  w.reach = nolktest::FaultReach::kRuntimesOnly;
  w.fresh_thread = true;
  walkInitBase(w, params);
}

TEST_F(Htp3BAllocFault, ForwardOfAWarm3BBackendAtEveryAllocationPoint) {
  for (FaultMode mode : {FaultMode::kOnce, FaultMode::kFromThenOn}) walkForward(FaultThreads::kThisThread, mode);
}

// The cache-update jobs allocate on the pool's workers: failures there reach the step that waits.
TEST_F(Htp3BAllocFault, ForwardOfAWarm3BBackendAtEveryAllocationPointOnAnyThread) {
  for (FaultMode mode : {FaultMode::kOnce, FaultMode::kFromThenOn}) walkForward(FaultThreads::kEveryThread, mode);
}

// The last-tokens window is sized from the host's context length: one that cannot be held is
// refused by init_base, and a set-up with a usable length then answers as a fresh one.
TEST_F(HtpAllocFault, AContextLengthWhoseWindowCannotBeHeldIsRefused) {
  const struct {
    int id;
    htptest::ModelDir model;
  } backends[] = {
      {qel::LLM_BACKEND_HTP_3B, answering_ok("n_ctx_3b", htptest::model_3b(), "llama-vocab-10w.bin")},
      {qel::LLM_BACKEND_HTP_7B, answering_ok("n_ctx_7b", htptest::model_7b(), "llama-7b-vocab-10w-1121.bin")},
  };
  for (const auto& c : backends) {
    SCOPED_TRACE(c.id);
    const qel::llm_params usable = htptest::greedy_params(c.model.dir, 1024, kSteps);
    auto fresh = create(c.id);
    ASSERT_EQ(fresh->init_base(usable), 0);
    const Answer want = answer(*fresh);
    ASSERT_EQ(want, (Answer{0, "ok[end of text]"}));
    fresh.reset();
    for (int n_ctx : {1 << 30, INT_MAX}) {
      SCOPED_TRACE(n_ctx);
      auto b = create(c.id);
      nolktest::LogCapture log;
      {
        nolktest::AllocSizeLimit limit(size_t{1} << 30);
        EXPECT_EQ(bounded_([&] { return b->init_base(htptest::greedy_params(c.model.dir, n_ctx, kSteps)); }), 1);
      }
      EXPECT_TRUE(log.contains("init_base: out of memory")) << log.dump();
      EXPECT_EQ(b->forward(kPrompt, true, nullptr, nullptr), qel::LLM_NOT_INITIALISED);
      ASSERT_EQ(b->init_base(usable), 0);
      EXPECT_EQ(answer(*b), want);
    }
  }
}

// The configuration reader asks for memory while it parses, reads and lets the document go: with any one
// allocation failing it gives the whole record or refuses, and never ends the process. Memory gone for
// good is walked beside the reader's own tests (htp_json).
TEST(HtpConfigAllocFault, TheReaderGivesTheRecordOrRefusesAtEveryAllocationPoint) {
  npufixture::QcomJsonConfig cfg;
  cfg.added_tokens = std::vector<std::string>{"[|Human|]", "[|AI|]"};
  cfg.params = std::vector<std::string>{"tlm_1_of_2", "tlm_kv_1_of_2", "tlm_2_of_2", "tlm_kv_2_of_2"};
  cfg.ctx_bins = std::vector<std::string>{"part_1.bin", "part_2.bin"};
  const std::string path =
      npufixture::write_qcom_json_config(npufixture::fixture_dir("htp_config_fault"), npufixture::qcom_json(cfg));
  const qel::qcom_model_config clean = qel::QCOMJsonConfigParser::parseModelConfig(path);
  ASSERT_TRUE(clean.success);
  qel::qcom_model_config c;
  AllocWalk w;
  w.call = "parseModelConfig";
  w.prepare = [&] { c = qel::qcom_model_config(); };
  w.run = [&] {
    try {
      c = qel::QCOMJsonConfigParser::parseModelConfig(path);
    } catch (const std::bad_alloc&) {
      return 2;  // the record itself could not be made: the backend's guard refuses init_base then
    }
    return c.success ? 0 : 1;
  };
  w.refusal_codes = {1, 2};
  w.on_success = [&] {
    EXPECT_EQ(c.param_files, clean.param_files);
    EXPECT_EQ(c.bin_files, clean.bin_files);
    EXPECT_EQ(c.added_tokens, clean.added_tokens);
  };
  nolktest::walkAllocations(w);
}

}  // namespace
