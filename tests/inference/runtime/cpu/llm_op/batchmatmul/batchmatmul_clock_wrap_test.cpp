// The batched matmul's cost-time lines across the wrap of their 32-bit microsecond counter: the spans are
// taken modulo 2^32, never as a signed difference that overflows when the counter passes 2^31. This
// program defines the wall clock every part of it reads, so it is a program of its own.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

// While not 0: the next reading of the wall clock, in microseconds; each reading steps it 1 ms.
std::atomic<uint64_t> fake_wall_us{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* t) {
  if (id == CLOCK_REALTIME) {
    const uint64_t us = fake_wall_us.load() != 0 ? fake_wall_us.fetch_add(1000) : 0;
    if (us != 0) {
      t->tv_sec = static_cast<time_t>(us / 1000000);
      t->tv_nsec = static_cast<long>(us % 1000000 * 1000);
      return 0;
    }
  }
  return static_cast<int>(syscall(SYS_clock_gettime, id, t));
}

namespace {

constexpr int kBatchMatMul = 96;

TEST(BatchMatMulClock, CostTimesAcrossTheCounterWrap) {
  // Two rows regroup their operands. The readings are 1 ms apart and the first is 1.5 ms before the
  // counter reaches 2^31. "QK" reads the clock around its regrouping, "QKV" around each of its two; the
  // whole forward spans those and a few more readings (the runtimes read the clock too).
  const struct {
    const char* type;
    std::vector<int> a;
    int transpose_us;
  } kModes[] = {{"QK", {1, 2, 4, 4}, 1000}, {"QKV", {4, 2, 2}, 2000}};
  const struct {
    int data_type, level, priority;
    const char* name;
  } kLeaves[] = {{1, 3, ANDROID_LOG_WARN, "FP32"}, {2, 1, ANDROID_LOG_DEBUG, "FP16"}};
  const std::vector<float> cache(2 * 4 * 4, 1.0f);
  const std::vector<uint16_t> half_cache(cache.size(), nolktest::floatToHalf(1.0f));
  for (const auto& leaf : kLeaves) {
    if (leaf.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    for (const auto& mode : kModes) {
      SCOPED_TRACE(testing::Message() << leaf.name << " " << mode.type);
      nolktest::NolkLogLevel level(leaf.level);
      nolktest::LLMOpHarness h(leaf.data_type, 2);
      nolkllm::FeatureMap* a = h.addInput(mode.a);
      nolkllm::FeatureMap* b = h.addInput({1, 2, 4, 4});
      h.addOutput({1});
      h.layer().attrs["type"].set_string_value(mode.type);
      const size_t count = static_cast<size_t>(nolkllm::elementCount(mode.a));
      const void* data = cache.data();
      size_t bytes = cache.size() * sizeof(float);
      if (leaf.data_type == 1) {
        h.setInput(a, std::vector<float>(count, 0.5f));
      } else {
        h.setInput(a, std::vector<uint16_t>(count, nolktest::floatToHalf(0.5f)));
        data = half_cache.data();
        bytes = half_cache.size() * sizeof(uint16_t);
      }
      h.setInput(b, std::vector<uint64_t>{reinterpret_cast<uintptr_t>(data)});
      h.runtime().kv_caches_.add(b, 0, data, bytes);
      ASSERT_NE(h.create(kBatchMatMul), nullptr);
      ASSERT_EQ(h.resize(), 0);
      nolktest::LogCapture log;
      fake_wall_us = (uint64_t{1} << 31) - 1500;
      const int status = h.forward();
      fake_wall_us = 0;
      ASSERT_EQ(status, 0);
      const std::string prefix = std::string("BatchMatMulLLMCPU") + leaf.name;
      EXPECT_EQ(log.count(prefix + " transpose3d cost time : " + std::to_string(mode.transpose_us) + " us\n"), 1)
          << log.dump();
      const std::string total_marker = prefix + " cost time : ";
      int total_us = -1;
      for (const nolktest::LogLine& line : log.lines()) {
        const size_t at = line.text.find(total_marker);
        if (line.priority == leaf.priority && at != std::string::npos) {
          total_us = std::stoi(line.text.substr(at + total_marker.size()));
        }
      }
      EXPECT_GE(total_us, mode.transpose_us + 2000) << log.dump();
      EXPECT_LE(total_us, 20000) << log.dump();
    }
  }
}

}  // namespace
