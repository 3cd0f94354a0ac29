// Every kind of guard the host calls through, and every guarded entry of the engine's instance and
// business manager, fed each kind of exception: the guard refuses with its code and writes exactly one
// line "<entry>: <what>" ("unknown exception" for something that is no std::exception, the exception's
// text for a standard one, "out of memory" for a failed allocation). The allocation walks cover only the
// last; this covers the first two on every entry. Each row is named on the error stream before it runs:
// a noexcept guard that lets an exception go ends the program inside its row.
#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/entry_guard.h"
#include "inference/nolk/include/nolk_business_manager.h"
#include "inference/nolk/include/nolk_instance.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/thread_pool.h"
#include "platform/npu_sim/core/sim_state.h"
#include "platform/qel_base/guarded_entry.h"
#include "tests/inference/core/classic/classic_fixture.h"
#include "tests/inference/core/llm/netspace/llm_test_ops.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tokenizer/src/api_guard.h"

namespace {

enum class Raise { kNone, kNonStandard, kRuntimeError, kBadAlloc };

struct NotAnException {};

constexpr char kText[] = "descriptor 7 is closed";

void raise(Raise r) {
  switch (r) {
    case Raise::kNone:
      return;
    case Raise::kNonStandard:
      throw NotAnException{};
    case Raise::kRuntimeError:
      throw std::runtime_error(kText);
    case Raise::kBadAlloc:
      throw std::bad_alloc();
  }
}

// Fires the armed exception once: a second pass over the same point (a rollback) runs clean.
void fire(std::atomic<Raise>& armed) { raise(armed.exchange(Raise::kNone)); }

// Where the engine's rows raise: the runtime's creation, an operator's resize (classic and LLM) and
// forward, the runtime's copies in and out and its release of the blocks, and the next allocation of
// the program (on any thread), for the entries that can fail in no other way.
std::atomic<Raise> g_at_create{Raise::kNone};
std::atomic<Raise> g_at_resize{Raise::kNone};
std::atomic<Raise> g_at_forward{Raise::kNone};
std::atomic<Raise> g_at_copy_in{Raise::kNone};
std::atomic<Raise> g_at_copy_out{Raise::kNone};
std::atomic<Raise> g_at_release{Raise::kNone};
std::atomic<Raise> g_at_new{Raise::kNone};

}  // namespace

// The program's allocations, the next of which raises what g_at_new holds.
void* operator new(std::size_t size) {
  if (g_at_new.load(std::memory_order_relaxed) != Raise::kNone) fire(g_at_new);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The forms that raise nothing come from the same heap, so that every delete frees what its new took.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// `call()` with `point` armed with `r`, disarmed after.
template <class Call>
auto raisingAt(std::atomic<Raise>& point, Raise r, Call call) {
  point = r;
  const auto result = call();
  point = Raise::kNone;
  return result;
}

class RaisingOperator : public nolktest::FakeOperator {
 public:
  explicit RaisingOperator(nolkllm::Runtime* runtime) : FakeOperator(runtime, true, 0, 0, nullptr) {}
  int resize() override {
    fire(g_at_resize);
    return 0;
  }
  int forward() override {
    fire(g_at_forward);
    return 0;
  }
};

class RaisingRuntime : public nolktest::FakeRuntime {
 public:
  using FakeRuntime::create;
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>&, std::vector<nolkllm::FeatureMap*>&,
                            std::vector<nolkllm::Tensor*>&, nolkllm::LayerInfo*) override {
    return new RaisingOperator(this);
  }
  int copyBufferToDevice(const void*, size_t, bool, nolkllm::FeatureMap*, std::vector<int>*, int) override {
    fire(g_at_copy_in);
    return 0;
  }
  int copyBufferToHost(nolkllm::FeatureMap*, void*, int, int, int) override {
    fire(g_at_copy_out);
    return 0;
  }
  int releaseMemBlocks(nolkllm::MemBlockSet*) override {
    fire(g_at_release);
    return 0;
  }
};

class RaisingCreator : public nolkllm::RuntimeCreator {
 public:
  nolkllm::Runtime* create(const nolkllm::RuntimeConfig&) const override {
    fire(g_at_create);
    return new RaisingRuntime;
  }
};

// The LLM test op that adds a weight, raising the armed exception when it is resized.
constexpr int kRaisingLLMOp = 9201;

class RaisingLLMOp : public nolkllm::Operator {
 public:
  RaisingLLMOp(nolkllm::Runtime* runtime, nolkllm::Operator* inner) : Operator(runtime), inner_(inner) {
    valid_ = inner_ != nullptr && inner_->valid();
  }
  int resize() override {
    fire(g_at_resize);
    return inner_->resize();
  }
  int forward() override { return inner_->forward(); }
  int reserved() override { return 0; }

 private:
  std::unique_ptr<nolkllm::Operator> inner_;
};

class RaisingLLMCreator : public nolkllm::CPURuntime::Creator {
 public:
  using Creator::create;
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>& inputs, std::vector<nolkllm::FeatureMap*>& outputs,
                            std::vector<nolkllm::Tensor*>& weights, nolkllm::AttrMap attrs, nolkllm::Runtime* runtime,
                            int op_index) override {
    nolkllm::Operator* inner = nolkllm::getCPULLMOperatorCreator(nolktest::kAddWeightOp)
                                   ->create(inputs, outputs, weights, std::move(attrs), runtime, op_index);
    return new RaisingLLMOp(runtime, inner);
  }
};

// The three-sub-graph LLM net with the raising op in its block, sized for `tokens` tokens with `r` armed;
// 0 when the resize is refused, 1 when it passes, 2 when the net cannot be built.
long resizeLLM(int tokens, Raise r) {
  static std::once_flag once;
  std::call_once(once, [] {
    static RaisingLLMCreator creator;
    nolkllm::insertCPULLMOperatorCreator(kRaisingLLMOp, &creator);
  });
  nolktest::BuiltMultiNet built(nolktest::threeGraphModel(3, kRaisingLLMOp));
  if (!built.ok) return 2;
  g_at_resize = r;
  const bool sized = built.setTokens(tokens);
  g_at_resize = Raise::kNone;
  return sized ? 1 : 0;
}

// The engine's classic net on the raising runtime (device type 1 has no runtime of its own).
int buildClassic(NolkLLMInstance& instance, std::vector<uint8_t>& model) {
  static RaisingCreator creator;
  nolkllm::insertNolkRuntimeCreator(nolkllm::NOLK_GPU, &creator);
  nolktest::LiteModelBuilder b;
  model = classictest::twoLayerNet(b).finish();
  nolkllm::NolkBuildConfig config;
  config.device_type = nolkllm::NOLK_GPU;
  config.model = model.data();
  config.model_size = static_cast<int>(model.size());
  config.output_format = "NCHW";
  config.log_level = 4;
  return instance.createNeuralNetwork(config);
}

std::string engineLine(const char* file, const char* func, const std::string& text) {
  return std::string("File: ") + file + ", Func: " + func + "() --- " + text;
}

constexpr char kInstanceFile[] = "inference/nolk/src/nolk_instance.cpp";
constexpr char kManagerFile[] = "inference/nolk/src/nolk_business_manager.cpp";

// The one line of a guarded entry of the engine that refused with <what> `what`.
std::vector<std::string> engineEntryLine(const char* file, const char* entry, const std::string& what) {
  return {engineLine(file, entry, std::string(entry) + ": " + what)};
}

// The classic net on the raising runtime, built, fed and run, so that each entry of the instance gets
// as far as the step that raises.
struct RanNet {
  NolkLLMInstance instance;
  std::vector<uint8_t> model;
  std::vector<float> input = std::vector<float>(1 * 3 * 4 * 4, 1.0f);
  std::vector<float> output = std::vector<float>(2 * 4 * 4);
  int shape[4] = {1, 3, 4, 4};

  bool ready() {
    return buildClassic(instance, model) == 0 && setInput() == 0 && instance.forward() == 0;
  }
  int setInput() { return instance.setInput("data", input.data(), 1, 3, 4, 4, static_cast<int>(input.size())); }
};

// A row of the instance: `call` on a ran net with `point` armed; 1, no entry's refusal, when the net
// cannot be made.
long onRanNet(std::atomic<Raise>& point, Raise r, const std::function<int(RanNet&)>& call) {
  RanNet net;
  if (!net.ready()) return 1;
  return raisingAt(point, r, [&] { return call(net); });
}

// A name longer than a string keeps in place, so that looking it up allocates.
constexpr char kLongName[] = "a tensor name longer than a string keeps in place";

// Runs `job` on a one-worker pool and waits until a job queued after it has run.
void runOnPool(std::function<void()> job) {
  qel::ThreadPool pool;
  ASSERT_TRUE(pool.Start(1, false, 0));
  std::atomic<int> after{0};
  ASSERT_TRUE(pool.EnqueueBatch({std::move(job), [&after] { ++after; }}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (after.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(after.load(), 1) << "the worker did not carry on after the failing job";
  pool.WaitForRunningJobs();
}

// A job whose copy raises the armed exception: queuing copies it, so a batch of it cannot be queued.
struct CopyRaises {
  std::atomic<Raise>* armed;
  explicit CopyRaises(std::atomic<Raise>* a) : armed(a) {}
  CopyRaises(CopyRaises&& other) noexcept : armed(other.armed) {}
  CopyRaises(const CopyRaises& other) : armed(other.armed) { fire(*armed); }
  void operator()() const {}
};

// One kind of guard: drives `r` through it and answers its result as a number; `lines` are the error
// lines a refusal with <what> `what` writes, in order.
struct GuardKind {
  const char* name;
  std::function<long(Raise r)> run;
  long refused;
  std::function<std::vector<std::string>(const std::string& what)> lines;
};

std::vector<std::string> oneLine(const std::string& entry, const std::string& what) { return {entry + ": " + what}; }

std::vector<GuardKind> guardKinds() {
  return {
      // The shared set as the platform stand-ins (kperfd, cdsprpc, the Hexagon stub) use it directly.
      {"nolkguard::guarded", [](Raise r) -> long {
         return nolkguard::guarded("perf_lock_acq", -1, [r] { raise(r); return 3; },
                                   [](const char* entry, const char* what) {
                                     __android_log_print(ANDROID_LOG_ERROR, "kperfd", "%s: %s", entry, what);
                                   });
       },
       -1, [](const std::string& what) { return oneLine("perf_lock_acq", what); }},
      {"qel::guarded_entry", [](Raise r) -> long {
         return qel::guarded_entry("run_llm_backend", -2, [r] { raise(r); return 0; });
       },
       -2, [](const std::string& what) { return oneLine("run_llm_backend", what); }},
      {"qel::guard_entry", [](Raise r) -> long {
         int undone = 0;
         const int result = qel::guard_entry("start_lora", -3, [r] { raise(r); return 0; }, [&undone] { ++undone; });
         EXPECT_EQ(undone, 1);
         return result;
       },
       -3, [](const std::string& what) { return oneLine("start_lora", what); }},
      {"tokenizer guarded", [](Raise r) -> long { return guarded("tokenize", [r] { raise(r); }) ? 1 : 0; }, 0,
       [](const std::string& what) { return oneLine("tokenize", what); }},
      {"npu_sim::guarded", [](Raise r) -> long {
         return npu_sim::guarded("nolk_npu_init_common", [r] { raise(r); return 0; });
       },
       npu_sim::kCheckFailed, [](const std::string& what) { return oneLine("nolk_npu_init_common", what); }},
      {"worker pool job", [](Raise r) -> long {
         runOnPool([r] { raise(r); });
         return 0;
       },
       0, [](const std::string& what) { return std::vector<std::string>{"ThreadLoop: thread-0 job failed: " + what}; }},
      {"worker pool batch", [](Raise r) -> long {
         qel::ThreadPool pool;
         std::atomic<Raise> armed{Raise::kNone};
         std::vector<std::function<void()>> jobs;
         jobs.emplace_back(CopyRaises(&armed));
         armed = r;
         return pool.EnqueueBatch(jobs) ? 1 : 0;
       },
       0, [](const std::string& what) { return std::vector<std::string>{"EnqueueBatch: cannot queue 1 jobs: " + what}; }},
      // The engine's instance: its build raises where the runtime is created.
      {"instance createNeuralNetwork", [](Raise r) -> long {
         NolkLLMInstance instance;
         std::vector<uint8_t> model;
         g_at_create = r;
         const int code = buildClassic(instance, model);
         g_at_create = Raise::kNone;
         return code;
       },
       301, [](const std::string& what) {
         return std::vector<std::string>{engineLine("inference/nolk/src/nolk_instance.cpp", "createNeuralNetwork",
                                                    "createNeuralNetwork: " + what)};
       }},
      // Every other guarded entry of the instance, on a net that has run.
      {"instance setInput (four sizes)", [](Raise r) -> long {
         return onRanNet(g_at_copy_in, r, [](RanNet& net) { return net.setInput(); });
       },
       -11, [](const std::string& what) { return engineEntryLine(kInstanceFile, "setInput", what); }},
      {"instance setInput (shape array)", [](Raise r) -> long {
         return onRanNet(g_at_copy_in, r, [](RanNet& net) {
           // This form takes its size in bytes.
           return net.instance.setInput("data", net.input.data(), net.shape, 4,
                                        static_cast<int>(4 * net.input.size()), 0, 0, false, false, 0);
         });
       },
       -11, [](const std::string& what) { return engineEntryLine(kInstanceFile, "setInput", what); }},
      {"instance forward", [](Raise r) -> long {
         return onRanNet(g_at_forward, r, [](RanNet& net) { return net.instance.forward(); });
       },
       -2, [](const std::string& what) { return engineEntryLine(kInstanceFile, "forward", what); }},
      {"instance getOutput (a slice)", [](Raise r) -> long {
         return onRanNet(g_at_copy_out, r, [](RanNet& net) { return net.instance.getOutput("conv", net.output.data(), 0, 4); });
       },
       -4, [](const std::string& what) { return engineEntryLine(kInstanceFile, "getOutput", what); }},
      {"instance getOutput (whole)", [](Raise r) -> long {
         return onRanNet(g_at_copy_out, r, [](RanNet& net) { return net.instance.getOutput("conv", net.output.data()); });
       },
       -4, [](const std::string& what) { return engineEntryLine(kInstanceFile, "getOutput", what); }},
      {"instance getInputShape", [](Raise r) -> long {
         return onRanNet(g_at_new, r, [](RanNet& net) {
           int n = 0, c = 0, h = 0, w = 0;
           return net.instance.getInputShape(kLongName, n, c, h, w);
         });
       },
       101, [](const std::string& what) { return engineEntryLine(kInstanceFile, "getInputShape", what); }},
      {"instance getOutputShape", [](Raise r) -> long {
         return onRanNet(g_at_new, r, [](RanNet& net) {
           int n = 0, c = 0, h = 0, w = 0;
           return net.instance.getOutputShape(kLongName, n, c, h, w);
         });
       },
       101, [](const std::string& what) { return engineEntryLine(kInstanceFile, "getOutputShape", what); }},
      // No result: the line is the refusal.
      {"instance releaseFeatureMap", [](Raise r) -> long {
         return onRanNet(g_at_release, r, [](RanNet& net) {
           net.instance.releaseFeatureMap();
           return 0;
         });
       },
       0, [](const std::string& what) { return engineEntryLine(kInstanceFile, "releaseFeatureMap", what); }},
      // The business manager's entries fail only where they allocate; they have no result.
      {"business manager registerModel", [](Raise r) -> long {
         NOLKBusinessManager manager(false);
         std::vector<uint8_t> model;
         {
           nolktest::LiteModelBuilder b;
           model = classictest::twoLayerNet(b).finish();
         }
         return raisingAt(g_at_new, r, [&] {
           manager.registerModel(5, reinterpret_cast<const char*>(model.data()), static_cast<int>(model.size()));
           return 0L;
         });
       },
       0, [](const std::string& what) { return engineEntryLine(kManagerFile, "registerModel", what); }},
      {"business manager finishRegistration", [](Raise r) -> long {
         NOLKBusinessManager manager(false);
         std::vector<uint8_t> model;
         {
           nolktest::LiteModelBuilder b;
           model = classictest::twoLayerNet(b).finish();
         }
         manager.registerModel(5, reinterpret_cast<const char*>(model.data()), static_cast<int>(model.size()));
         return raisingAt(g_at_new, r, [&] {
           manager.finishRegistration();
           return 0L;
         });
       },
       0, [](const std::string& what) { return engineEntryLine(kManagerFile, "finishRegistration", what); }},
      // The net space's resize: an operator raises while the new shape is laid out; the instance refuses
      // the input after it.
      {"net space resize", [](Raise r) -> long {
         NolkLLMInstance instance;
         std::vector<uint8_t> model;
         if (buildClassic(instance, model) != 0) return 1;
         const std::vector<float> input(1 * 3 * 8 * 8, 1.0f);
         g_at_resize = r;
         const int code = instance.setInput("data", input.data(), 1, 3, 8, 8, static_cast<int>(input.size()));
         g_at_resize = Raise::kNone;
         return code;
       },
       -11, [](const std::string& what) {
         return std::vector<std::string>{
             engineLine("inference/core/netspace.cpp", "resizeMemBlock", "resizeMemBlock: " + what),
             engineLine("inference/nolk/src/nolk_instance.cpp", "setInput", "NOLK resize memory failed.")};
       }},
      // The LLM net space's resize: an operator of a repeated sub-graph raises.
      {"LLM net space resize", [](Raise r) { return resizeLLM(9, r); },
       0, [](const std::string& what) {
         return std::vector<std::string>{
             engineLine("inference/core/llm/llm_netspace.cpp", "resizeMemBlock", "resizeMemBlock: " + what)};
       }},
  };
}

struct ExceptionKind {
  Raise raise;
  const char* what;
};

const ExceptionKind kExceptionKinds[] = {
    {Raise::kNonStandard, "unknown exception"},
    {Raise::kRuntimeError, kText},
    {Raise::kBadAlloc, "out of memory"},
};

std::vector<std::string> errorLines(const nolktest::LogCapture& log) {
  std::vector<std::string> texts;
  for (const nolktest::LogLine& line : log.lines()) {
    if (line.priority == ANDROID_LOG_ERROR) texts.push_back(line.text);
  }
  return texts;
}

TEST(EntryGuard, EveryGuardKindRefusesEveryExceptionKindWithItsOneLine) {
  nolktest::NolkLogLevel level(3);
  for (const GuardKind& guard : guardKinds()) {
    for (const ExceptionKind& kind : kExceptionKinds) {
      std::fprintf(stderr, "row: %s / %s\n", guard.name, kind.what);
      SCOPED_TRACE(std::string(guard.name) + " / " + kind.what);
      nolktest::LogCapture log;
      long result = 0;
      try {
        result = guard.run(kind.raise);
      } catch (...) {
        ADD_FAILURE() << "the exception left the guard";
        continue;
      }
      EXPECT_EQ(result, guard.refused);
      EXPECT_EQ(errorLines(log), guard.lines(kind.what)) << log.dump();
    }
  }
}

}  // namespace
