// Creation of the CPU runtime. The core ranking is process-wide, so this binary builds it once, from a
// fake tree, in the one test that selects cores.
#include "inference/runtime/cpu/cpu_runtime.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "inference/core/intermediate_buffer.h"
#include "tests/inference/runtime/cpu/fake_cpu_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

// The creator returns the base runtime type, so the result is cast before the unique_ptr takes and
// deletes it.
std::unique_ptr<nolkllm::CPURuntime> createRuntime(const nolkllm::RuntimeConfig& config) {
  nolkllm::CPURuntimeCreator creator;
  return std::unique_ptr<nolkllm::CPURuntime>(static_cast<nolkllm::CPURuntime*>(creator.create(config)));
}

TEST(CPURuntimeCreator, CopiesTheConfigurationWithoutChoosingCores) {
  nolkllm::RuntimeConfig config;
  config.power_mode = -1;
  config.data_format = 3;
  config.data_type = 6;
  config.llm_compute_type = 2;
  config.framework_id = 4;
  config.quant_type = 2;
  config.neon_dotprod = true;
  config.max_seq_len = 512;
  config.keep_model = false;
  const struct {
    int cap, threads;
  } caps[] = {{8, 4}, {4, 4}, {2, 2}, {1, 1}, {0, 1}, {-3, 1}};
  for (const auto& c : caps) {
    config.num_threads = c.cap;
    omp_set_num_threads(3);
    // At this level the creator logs exactly one line: its own name.
    nolktest::NolkLogLevel level(1);
    nolktest::LogCapture log;
    auto runtime = createRuntime(config);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->num_threads_, c.threads) << "cap " << c.cap;
    EXPECT_EQ(omp_get_max_threads(), 3);  // power mode -1 makes no OpenMP call
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].priority, 3);
    EXPECT_EQ(log.lines()[0].text, "CPURuntimeCreator::create");
  }
  auto runtime = createRuntime(config);
  EXPECT_TRUE(runtime->isInitialized());
  EXPECT_EQ(runtime->data_format_, 3);
  EXPECT_EQ(runtime->data_type_, 6);
  EXPECT_EQ(runtime->llm_compute_type_, 2);
  EXPECT_EQ(runtime->framework_id_, 4);
  EXPECT_EQ(runtime->quant_type_, 2);
  EXPECT_TRUE(runtime->neon_dotprod_);
  EXPECT_EQ(runtime->max_sqlen_, 512);
  EXPECT_FALSE(runtime->weights_in_place_);
  EXPECT_TRUE(runtime->all_in_one_);
  EXPECT_TRUE(runtime->alloc_enabled_);
  EXPECT_FALSE(runtime->divided_alloc_);
  EXPECT_EQ(runtime->resized_layer_id_, -1);
  EXPECT_NE(runtime->intermediateBuffer(), nullptr);
  EXPECT_NE(runtime->cpu_mem_util_, nullptr);
  EXPECT_NE(runtime->time_profiling_, nullptr);
  EXPECT_EQ(runtime->weight_buffer_, nullptr);
  EXPECT_EQ(runtime->fp32_weights_, nullptr);
  // keep_model true makes the runtime use caller weights in place.
  config.keep_model = true;
  EXPECT_TRUE(createRuntime(config)->weights_in_place_);
}

// Restores the process's processor count and selection environment.
class ProcessSelectionGuard {
 public:
  // Captures both process-wide values at construction, so the destructor can restore them after
  // the test overwrites them.
  ProcessSelectionGuard() : count_(nolkllm::global_cpu_count), env_(nolkllm::processCoreSelectionEnv()) {}
  ~ProcessSelectionGuard() {
    nolkllm::global_cpu_count = count_;
    nolkllm::processCoreSelectionEnv() = env_;
  }

 private:
  int count_;
  nolkllm::CoreSelectionEnv env_;
};

TEST(CPURuntimeCreator, ThreadsFromTheSelectedCoresAndTheCap) {
  ProcessSelectionGuard guard;
  // Four cores at one frequency and four at twice it, so the faster four rank first.
  const std::string two_clusters =
      nolktest::fakeCpuTree("runtime", {1000000, 1000000, 1000000, 1000000, 2000000, 2000000, 2000000, 2000000});
  nolkllm::global_cpu_count = 8;
  const struct {
    const char* name;
    int power_mode, cap;
    bool fail_affinity;
    int threads;
    std::set<int> pinned;
  } cases[] = {
      {"big cores", 2, 8, false, 4, nolktest::cpuRange(4, 7)},
      {"little cores under a cap", 1, 3, false, 3, nolktest::cpuRange(0, 3)},
      {"all cores", 0, 16, false, 8, nolktest::cpuRange(0, 7)},
      {"pinning fails", 0, 8, true, 1, nolktest::cpuRange(0, 7)},
      {"unknown mode", 5, 8, false, 1, {}},
  };
  // A failed affinity call still records the attempted mask but leaves a single thread. An unknown
  // power mode pins nothing and also uses one thread.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Swaps in the fake tree and affinity hooks; fail_affinity makes every pinning attempt report
    // failure.
    nolkllm::processCoreSelectionEnv() = nolktest::fakeCoreEnv(two_clusters, c.fail_affinity);
    nolkllm::RuntimeConfig config;
    config.power_mode = c.power_mode;
    config.num_threads = c.cap;
    nolktest::LogCapture log;
    auto runtime = createRuntime(config);
    ASSERT_NE(runtime, nullptr);  // a failed selection never fails the creation
    EXPECT_EQ(runtime->num_threads_, c.threads);
    const auto& masks = nolktest::affinityRecord().masks;
    if (!c.pinned.empty()) {
      ASSERT_FALSE(masks.empty());
      for (const auto& mask : masks) EXPECT_EQ(mask, c.pinned);
    }
  }
  // The ranking, built once by this test, lists the faster cluster first.
  EXPECT_EQ(nolkllm::processCpuRanking().sorted_cpu_ids, (std::vector<int>{4, 5, 6, 7, 0, 1, 2, 3}));
}

TEST(CPURuntime, EndForwardPrintsTheProfile) {
  nolkllm::RuntimeConfig config;
  config.power_mode = -1;
  auto runtime = createRuntime(config);
  // One timed span, so endForward must print exactly one cost line for it.
  runtime->time_profiling_->start("MatMul");
  runtime->time_profiling_->stop("MatMul");
  nolktest::LogCapture log;
  runtime->endForward();
  EXPECT_EQ(log.count("[MatMul] cost time = "), 1) << log.dump();
}

TEST(CPURuntime, DestructorLeavesWeightsUsedInPlaceToTheCaller) {
  nolkllm::RuntimeConfig config;
  config.power_mode = -1;
  config.keep_model = true;
  // With keep_model true the runtime uses this buffer in place and must not free it when
  // destroyed.
  auto caller_weights = std::make_unique<std::vector<char>>(64, 1);
  {
    auto runtime = createRuntime(config);
    ASSERT_EQ(runtime->copyBufferToDevice(caller_weights->data(), 64, true, nullptr, nullptr, 0), 0);
  }  // freeing the caller's buffer here would make the reset below a double free
  // The buffer is still readable and unchanged after the runtime is gone.
  EXPECT_EQ((*caller_weights)[63], 1);
  caller_weights.reset();
}

}  // namespace
