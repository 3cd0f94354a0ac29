// No wrapper library at the path: one "dlopen" message per initialisation, then the loader's reason (the
// next one tries again, not every call), and every NPU call fails quietly with its "missing" result.
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "tests/support/log_capture.h"

namespace {

// Keeps only error-priority texts, dropping the debug line written when a library path is set.
std::vector<std::string> errors(const nolktest::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.priority == ANDROID_LOG_ERROR) out.push_back(l.text);
  return out;
}

TEST(NpuLibraryMissing, EnvironmentFailsAfterOneDlopenMessage) {
  nolktest::LogCapture log;
  // Each failed attempt yields two error lines: the dlopen message, which ends in a newline, then
  // the loader's reason, which does not.
  EXPECT_FALSE(qel::nolk_env_init(NPU_LIBRARY));
  // A second backend initialisation tries again, from its own path.
  EXPECT_FALSE(qel::nolk_env_init("/elsewhere/libnolk_npu_network_v1.so"));
  const std::string elsewhere = "/elsewhere/libnolk_npu_network_v1.so";
  const std::string missing = ": cannot open shared object file: No such file or directory";
  // Both attempts log in full, so the second path is not skipped because the first one failed.
  EXPECT_EQ(errors(log), (std::vector<std::string>{std::string("dlopen ") + NPU_LIBRARY + " failed\n",
                                                   std::string("dlerror: ") + NPU_LIBRARY + missing,
                                                   "dlopen " + elsewhere + " failed\n",
                                                   "dlerror: " + elsewhere + missing}));
  ASSERT_FALSE(log.lines().empty());
  // Messages from the binding layer carry the "_Q_llm_util-" tag.
  EXPECT_EQ(log.lines().front().tag, "_Q_llm_util-");
}

// After a failed initialisation no table entry is bound, and each wrapper returns its fixed
// missing value without logging.
TEST(NpuLibraryMissing, EveryCallGivesItsMissingResult) {
  qel::nolk_env_init(NPU_LIBRARY);
  nolktest::LogCapture log;
  void* handle = nullptr;
  EXPECT_EQ(qel::nolk_npu_env_init(1, "", ""), -1);
  EXPECT_EQ(qel::nolk_npu_init_mtk_large_common(&handle, "x", 0, "", 0, nullptr), -1);
  EXPECT_EQ(qel::nolk_npu_deinit_common(&handle), -1);
  EXPECT_EQ(qel::nolk_npu_excute_common(handle, nullptr, nullptr), -1);
  EXPECT_EQ(qel::nolk_npu_excute_common_usefd(handle, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qel::nolk_npu_excute_common_usefd_v2(handle, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qel::nolk_npu_excute_common_usefd_v3(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            -1);
  // The missing version is a non-null empty string, so callers can print it without checking for
  // null.
  ASSERT_NE(qel::nolk_npu_version(), nullptr);
  EXPECT_STREQ(qel::nolk_npu_version(), "");
  qel::nolk_npu_debug_level(1);
  EXPECT_EQ(qel::nolk_CreateDmabufHeapBufferAllocator(), nullptr);
  qel::nolk_FreeDmabufHeapBufferAllocator(nullptr);
  EXPECT_EQ(qel::nolk_DmabufHeapAlloc(nullptr, "mtk_mm", 16, 0, 0), -1);
  // The missing wrappers stay silent, so the log must be completely empty, not just free of
  // errors.
  EXPECT_TRUE(log.lines().empty()) << log.dump();

  // The routines above the table report their own failure.
  EXPECT_FALSE(qel::nolk_load_model_internal(&handle, "/no/graph.dla", 100));
  // A null handle and null lists are harmless here because the execution entry is unbound and
  // never called.
  EXPECT_FALSE(qel::nolk_model_eval_common_internal(handle, nullptr, nullptr));
  EXPECT_EQ(errors(log), (std::vector<std::string>{"nolk_npu_init fail!", "nolk_npu_excute fail!"}));
}

// With no allocator, every later step fails in turn, and each step logs its own message.
TEST(NpuLibraryMissing, NoAllocatorMeansNoBuffers) {
  qel::nolk_env_init(NPU_LIBRARY);
  nolktest::LogCapture log;
  qel::DmaBufAllocator allocator;
  EXPECT_FALSE(allocator.created());
  qel::DmaBuffer buffer;
  buffer.bind(allocator.handle());
  // Bitwise OR does not short-circuit, so map is still called after alloc fails, and the result is
  // nonzero if either call is.
  EXPECT_NE(buffer.alloc(qel::kDmaHeapUncached, 64) | buffer.map(64), 0);
  EXPECT_EQ(errors(log), (std::vector<std::string>{"create allocator fail.", "allocator is null.",
                                                   "alloc is null cannot alloc dmabufheap.",
                                                   "cannot map buffer, fd = -1"}));
}

}  // namespace
