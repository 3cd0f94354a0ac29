// A wrapper library with only seven of the names: every absent name is reported once, in slot order,
// and the names present are called with their results passed through.
#include <fcntl.h>
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "tests/support/log_capture.h"

// Declared by the fake wrapper library, which hands back the first argument from every execution
// and environment name it exports, and the second as the descriptor from its heap allocation.
extern "C" void fake_npu_set(int result, int heap_fd);

namespace {

// Table slots whose names the fake library exports; binding is expected to find these seven and no
// others.
const std::vector<int> kPresentSlots = {0, 10, 11, 12, 13, 17, 19};

TEST(NpuFakeLibrary, MissingNamesAreReportedInSlotOrder) {
  // A result of 0 lets environment initialisation succeed even though most names are absent, and
  // descriptor 9 stays clear of 0.
  fake_npu_set(0, 9);
  nolktest::LogCapture log;
  EXPECT_TRUE(qel::nolk_env_init(NPU_LIBRARY));
  std::vector<std::string> expected;
  // Builds one message per absent slot, in table order; the size check below holds only when the
  // table has 23 slots (23 − 7 = 16).
  for (int slot = 0; slot < qel::kNpuFunctionCount; ++slot) {
    bool present = std::find(kPresentSlots.begin(), kPresentSlots.end(), slot) != kPresentSlots.end();
    if (!present)
      expected.push_back(std::string("Unable to open Neuron Runtime function [") + qel::kNpuFunctionNames[slot] + "]\n");
  }
  // Only error-priority lines are compared, which leaves out the debug line that names the
  // library.
  std::vector<std::string> errors;
  for (const auto& l : log.lines())
    if (l.priority == ANDROID_LOG_ERROR) errors.push_back(l.text);
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(expected.size(), 16u);
  // The loader is absent, so a load fails without reaching anything.
  void* handle = nullptr;
  // The loader name is not among the present slots, so the load returns false without reaching the
  // fake library.
  EXPECT_FALSE(qel::nolk_load_model_internal(&handle, "graph.dla", 100));
}

TEST(NpuFakeLibrary, ExecutionResultDecidesTheOutcome) {
  // Binds the fake library before any result is set in this test; the return value here is not
  // checked.
  qel::nolk_env_init(NPU_LIBRARY);
  int dummy = 0;
  // The fake library never dereferences its arguments, so a local int serves as the graph handle.
  void* handle = &dummy;
  int fds[1] = {3}, offsets[1] = {0}, sizes[1] = {4};
  void* addrs[1] = {&dummy};
  // 0 passes, while 1 and -1 both fail, showing that any nonzero result counts as failure whatever
  // its sign.
  for (int result : {0, 1, -1}) {
    SCOPED_TRACE(result);
    fake_npu_set(result, 9);
    nolktest::LogCapture log;
    bool ok = result == 0;
    EXPECT_EQ(qel::nolk_model_eval_usefd_internal(handle, addrs, fds, addrs, fds), ok);
    EXPECT_EQ(qel::nolk_model_eval_usefd_v2_internal(handle, addrs, fds, offsets, addrs, fds), ok);
    EXPECT_EQ(qel::nolk_model_eval_usefd_v3_internal(handle, addrs, fds, offsets, sizes, addrs, fds), ok);
    EXPECT_EQ(qel::nolk_model_eval_common_internal(handle, addrs, addrs), ok);
    // Each of the four forms writes exactly one failure line when the result is nonzero.
    EXPECT_EQ(log.count("nolk_npu_excute fail!"), ok ? 0 : 4);
    // Environment initialisation returns true only for a zero result, just like the execution
    // forms.
    EXPECT_EQ(qel::nolk_env_init(NPU_LIBRARY), ok);
  }
}

TEST(NpuFakeLibrary, DescriptorZeroIsAFailureAndNeverClosed) {
  qel::nolk_env_init(NPU_LIBRARY);
  // Heap descriptor 0 makes allocation fail even though the fake library reports no error of its
  // own.
  fake_npu_set(0, 0);
  qel::DmaBufAllocator allocator;
  ASSERT_TRUE(allocator.created());
  nolktest::LogCapture log;
  qel::DmaBuffer buffer;
  buffer.bind(allocator.handle());
  // The failed allocation still leaves the descriptor at 0, the value the fake library returned.
  EXPECT_EQ(buffer.alloc(qel::kDmaHeapUncached, 64), -1);
  EXPECT_EQ(buffer.fd(), 0);
  // Mapping refuses descriptor 0 and logs it as "cannot map buffer, fd = 0".
  EXPECT_EQ(buffer.map(64), -1);
  buffer.unmap();
  buffer.close();
  EXPECT_EQ(buffer.fd(), 0);
  // F_GETFD returns -1 only on a closed descriptor, so this proves close skipped descriptor 0.
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
  std::vector<std::string> texts;
  for (const auto& l : log.lines()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"alloc dmabuf from dmabufheap fail.", "cannot map buffer, fd = 0"}));
}

}  // namespace
