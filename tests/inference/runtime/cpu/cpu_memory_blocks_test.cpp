/*
 * Tests CPURuntime's allocMemBlocks and releaseMemBlocks on hand-built MemBlockSets. The
 * all-in-one path packs every block into one zeroed buffer at 16-byte offsets. The one-by-one path
 * keeps recorded blocks' contents across growth and refuses a kept block that shrank. Error codes
 * cover an empty set, a detached memory util and disabled allocation. The tests write runtime
 * fields directly to stage the recorded sizes and resized layer the engine would set between
 * calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "inference/core/mem_block.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

// The creator's result is cast to CPURuntime so the tests can reach its members. power_mode -1
// skips core selection.
std::unique_ptr<nolkllm::CPURuntime> makeRuntime() {
  nolkllm::RuntimeConfig config;
  config.power_mode = -1;
  config.num_threads = 2;
  return std::unique_ptr<nolkllm::CPURuntime>(static_cast<nolkllm::CPURuntime*>(nolkllm::CPURuntimeCreator().create(config)));
}

// A set of CPU blocks with (elements, element size), block i bound to layer id 10 + i.
struct Blocks {
  explicit Blocks(const std::vector<std::pair<int, int>>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto* block = new nolkllm::CPUMemBlock(static_cast<int>(i));
      // A block's byte size is size_ * elem_size_; the {3, 4} block below logs as "block size 12".
      block->size_ = sizes[i].first;
      block->elem_size_ = sizes[i].second;
      set.insert(nolkllm::NOLK_ARM_CPU, block);
      set.mapInsert(nolkllm::NOLK_ARM_CPU, 10 + static_cast<int>(i), block);
      blocks.push_back(block);
    }
  }
  nolkllm::MemBlockSet set;
  std::vector<nolkllm::CPUMemBlock*> blocks;
};

bool allZero(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(AllocMemBlocks, AllInOneLaysBlocksOnSixteenByteBoundaries) {
  auto runtime = makeRuntime();
  // Byte sizes 10, 16, 1 and 12 each round up to 16, giving offsets 0, 16, 32, 48 in a 64-byte
  // buffer.
  Blocks b({{10, 1}, {16, 1}, {1, 1}, {3, 4}});
  nolktest::NolkLogLevel level(2);
  nolktest::LogCapture log;
  ASSERT_EQ(runtime->allocMemBlocks(&b.set), 0);
  auto* base = static_cast<char*>(b.blocks[0]->data_);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 16, 0u);
  EXPECT_EQ(static_cast<char*>(b.blocks[1]->data_) - base, 16);
  EXPECT_EQ(static_cast<char*>(b.blocks[2]->data_) - base, 32);
  EXPECT_EQ(static_cast<char*>(b.blocks[3]->data_) - base, 48);
  EXPECT_TRUE(allZero(base, 64));
  EXPECT_EQ(log.count("block size "), 4);
  EXPECT_TRUE(log.contains("block size 10 , align size 16"));
  EXPECT_TRUE(log.contains("block size 12 , align size 16"));

  // Reallocation replaces the single allocation (the sanitizer build sees the old one freed).
  std::memset(base, 0x5A, 64);
  // Block 1 grows to 40 bytes, aligned to 48, so block 3 moves to 16 + 48 + 16 = 80 in a 96-byte
  // buffer. The 0x5A fill shows the new buffer starts zeroed.
  b.blocks[1]->size_ = 40;
  ASSERT_EQ(runtime->allocMemBlocks(&b.set), 0);
  base = static_cast<char*>(b.blocks[0]->data_);
  EXPECT_EQ(static_cast<char*>(b.blocks[3]->data_) - base, 16 + 48 + 16);
  EXPECT_TRUE(allZero(base, 96));

  ASSERT_EQ(runtime->releaseMemBlocks(&b.set), 0);
  for (auto* block : b.blocks) EXPECT_EQ(block->data_, nullptr);
}

TEST(AllocMemBlocks, OneByOneKeepsRecordedBlocksAcrossGrowth) {
  auto runtime = makeRuntime();
  // Switches to the one-by-one path, naming layer id 10, which belongs to block 0.
  runtime->setMemoryOption(true, {10});
  Blocks b({{100, 4}, {6, 4}, {5, 2}});
  ASSERT_EQ(runtime->allocMemBlocks(&b.set), 0);  // first allocation: nothing recorded yet
  for (int i = 0; i < 100; ++i) static_cast<float*>(b.blocks[0]->data_)[i] = static_cast<float>(i + 1);
  std::memset(b.blocks[1]->data_, 0x7F, 24);
  std::memset(b.blocks[2]->data_, 0x7F, 10);

  // The engine records the kept block's count and the resized input's new count, then grows them.
  runtime->recorded_memblock_sizes = {{10, 100}, {11, 9}};
  // Layer 11 is block 1. Marked as the resized input, it is zeroed rather than copied even though
  // its size was recorded. Block 0 grows from 100 to 120 floats: 400 bytes kept, 80 new bytes
  // zero.
  runtime->resized_layer_id_ = 11;
  b.blocks[0]->size_ = 120;
  b.blocks[1]->size_ = 9;
  nolktest::NolkLogLevel level(2);
  nolktest::LogCapture log;
  ASSERT_EQ(runtime->allocMemBlocks(&b.set), 0);
  const auto* kept = static_cast<const float*>(b.blocks[0]->data_);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kept[i], static_cast<float>(i + 1)) << i;
  EXPECT_TRUE(allZero(kept + 100, 20 * sizeof(float)));
  EXPECT_TRUE(allZero(b.blocks[1]->data_, 36));  // the resized input starts over
  EXPECT_TRUE(allZero(b.blocks[2]->data_, 10));  // so does a block nobody recorded
  for (auto* block : b.blocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(block->data_) % 16, 0u);
  // Only blocks 1 (9 * 4 = 36 bytes) and 2 (5 * 2 = 10 bytes) are logged as fresh allocations; the
  // kept block is not.
  EXPECT_EQ(log.count("dividedly alloc memory"), 2) << log.dump();
  EXPECT_TRUE(log.contains("allocMemBlocks 1 dividedly alloc memory 36 success."));
  EXPECT_TRUE(log.contains("allocMemBlocks 2 dividedly alloc memory 10 success."));

  ASSERT_EQ(runtime->releaseMemBlocks(&b.set), 0);
  for (auto* block : b.blocks) EXPECT_EQ(block->data_, nullptr);
}

TEST(AllocMemBlocks, OneByOneRefusesAKeptBlockThatShrank) {
  auto runtime = makeRuntime();
  runtime->setMemoryOption(true, {10});
  Blocks b({{100, 4}});
  ASSERT_EQ(runtime->allocMemBlocks(&b.set), 0);
  static_cast<float*>(b.blocks[0]->data_)[99] = 7.0f;
  runtime->recorded_memblock_sizes = {{10, 100}};
  // The recorded 100 floats (400 bytes) exceed the new 80 floats (320 bytes), so allocation fails
  // with -1.
  b.blocks[0]->size_ = 80;
  nolktest::LogCapture log;
  EXPECT_EQ(runtime->allocMemBlocks(&b.set), -1);
  EXPECT_TRUE(log.contains("File: inference/runtime/cpu/cpu_runtime.cpp, Func: allocMemBlocks() --- found copy length "
                           "400 is larger than current memory size 320."))
      << log.dump();
  ASSERT_NE(b.blocks[0]->data_, nullptr);  // the old contents stay
  EXPECT_EQ(static_cast<float*>(b.blocks[0]->data_)[99], 7.0f);
  runtime->releaseMemBlocks(&b.set);
}

TEST(AllocMemBlocks, RefusalsAndDisabledAllocation) {
  auto runtime = makeRuntime();
  nolkllm::MemBlockSet empty;
  // An empty set is refused with -4 by both calls.
  EXPECT_EQ(runtime->allocMemBlocks(&empty), -4);
  EXPECT_EQ(runtime->releaseMemBlocks(&empty), -4);

  Blocks b({{4, 4}});
  runtime->alloc_enabled_ = false;
  EXPECT_EQ(runtime->allocMemBlocks(&b.set), 0);
  EXPECT_EQ(b.blocks[0]->data_, nullptr);
  runtime->alloc_enabled_ = true;

  // The util is held by a unique_ptr while detached and handed back, so the runtime still owns it
  // when destroyed.
  std::unique_ptr<nolkllm::CPUMemoryUtil> util(runtime->cpu_mem_util_);
  runtime->cpu_mem_util_ = nullptr;
  EXPECT_EQ(runtime->allocMemBlocks(&b.set), -4);
  EXPECT_EQ(runtime->releaseMemBlocks(&b.set), -4);
  runtime->cpu_mem_util_ = util.release();
}

}  // namespace
