/*
 * Checks the CPU memory helper: every allocation in the tested sizes, including zero bytes, comes
 * back non-null, on a 16-byte boundary and zero-filled. Sizes round up to multiples of 16, and an
 * impossible request gives null plus one exact log line.
 */
#include "inference/runtime/cpu/cpu_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "tests/support/log_capture.h"

namespace {

TEST(CPUMemoryUtil, AlignedAndZeroFilled) {
  const nolkllm::CPUMemoryUtil util;
  // Zero bytes must still give a usable aligned pointer. 100003 is not a multiple of 16, so the
  // rounding path is covered.
  for (size_t bytes : {0u, 1u, 15u, 16u, 17u, 4096u, 100003u}) {
    // Dirty the heap first so zeros cannot come from fresh pages alone.
    void* dirty = util.allocMemory(bytes);
    std::memset(dirty, 0xAB, bytes);
    util.freeMemory(dirty);
    auto* memory = static_cast<unsigned char*>(util.allocMemory(bytes));
    ASSERT_NE(memory, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 16, 0u) << bytes;
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(memory[i], 0) << bytes << " at " << i;
    util.freeMemory(memory);
  }
}

TEST(CPUMemoryUtil, AlignedSizeRoundsUpToSixteen) {
  const struct {
    size_t bytes, aligned;
  } cases[] = {{0, 0}, {1, 16}, {10, 16}, {16, 16}, {17, 32}, {48, 48}};
  for (const auto& c : cases) EXPECT_EQ(nolkllm::alignedSize(c.bytes), c.aligned) << c.bytes;
}

TEST(CPUMemoryUtil, FailedAllocationIsLoggedAndNull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#endif
  // Half the size range cannot be met, so allocMemory must fail and return null. The sanitizer's
  // allocator would abort instead, which is why the test is skipped under it.
  const size_t huge = std::numeric_limits<size_t>::max() / 2;
  nolktest::LogCapture log;
  EXPECT_EQ(nolkllm::CPUMemoryUtil().allocMemory(huge), nullptr);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "File: inference/runtime/cpu/cpu_memory.cpp, Func: allocMemory() --- aligned alloc memory with " +
                                     std::to_string(huge) + " bytes failed");
}

}  // namespace
