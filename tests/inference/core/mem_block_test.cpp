// Memory blocks: sizing per data format, growth and reset, GPU extents, and the block set's tables.
#include "inference/core/mem_block.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolkllm::CPUMemBlock;
using nolkllm::GPUMemBlock;
using nolkllm::MemBlockSet;
using nolkllm::NOLK_ARM_CPU;
using nolkllm::NOLKDeviceType;

// Every mem_block.cpp error line starts with this prefix, and the tests compare whole lines
// against it.
const std::string kPrefix = "File: inference/core/mem_block.cpp, Func: ";

// Types 0 to 9 map to the listed byte widths; -1 falls outside the table and gives 0 rather than
// an error.
TEST(MemBlock, ElementSizeByDataType) {
  const int expected[] = {0, 4, 2, 1, 2, 4, 1, 2, 0, 0};
  for (int type = 0; type < 10; ++type) EXPECT_EQ(nolkllm::elementSize(type), expected[type]) << type;
  EXPECT_EQ(nolkllm::elementSize(-1), 0);
}

TEST(CPUMemBlock, SizeFollowsTheDataFormat) {
  struct Case {
    std::vector<int> shape;
    int format;
    int size;
  };
  // Each row is the byte size expected for a shape under a format. For example, {1,3,2,2} gives 12
  // under format 0, 16 under format 1 and 32 under format 3, and formats 4, 5 and -1 give 1.
  // Negative dims and empty shapes are included.
  const Case cases[] = {
      {{1, 3, 2, 2}, 0, 12},  {{1, 3, 2, 2}, 1, 16}, {{1, 3, 2, 2}, 2, 12}, {{1, 3, 2, 2}, 3, 32},
      {{1, 3, 2, 2}, 4, 1},   {{1, 3, 2, 2}, 5, 1},  {{1, 3, 2, 2}, -1, 1}, {{1, 8, 2, 2}, 3, 32},
      {{1, 9, 2, 2}, 3, 64},  {{-2, -5, 1, 3}, 1, 48}, {{5}, 1, 20},        {{5}, 3, 40},
      {{}, 1, 4},             {{}, 3, 8},            {{}, 0, 1},           {{2, 3}, 1, 8},
  };
  for (const Case& c : cases) {
    CPUMemBlock block;
    // resize succeeds for every row, including negative and empty shapes, so only size_
    // distinguishes them.
    EXPECT_TRUE(block.resize(c.shape, c.format));
    EXPECT_EQ(block.size_, c.size) << "format " << c.format << " dims " << c.shape.size();
  }
}

TEST(CPUMemBlock, GrowsAfterTheFirstResizeAndStartsAgainAfterReset) {
  MemBlockSet set;
  auto* block = new CPUMemBlock(7);
  // The block goes into the set so that resetAllBlockSize can reach it.
  set.insert(NOLK_ARM_CPU, block);
  block->resize({100}, 0);
  // After the first resize a smaller shape keeps the larger size: 100 then 40 leaves 100.
  block->resize({40}, 0);
  EXPECT_EQ(block->size_, 100);
  // Level 0 lets the reset notice through, and the test expects it at priority 2.
  nolktest::NolkLogLevel level(0);
  nolktest::LogCapture log;
  set.resetAllBlockSize(NOLK_ARM_CPU);
  EXPECT_EQ(log.count("resetAllBlockSize size 1"), 1) << log.dump();
  EXPECT_EQ(log.lines()[0].priority, 2);
  // After the reset the next resize sets the size afresh, so 40 now holds.
  block->resize({40}, 0);
  EXPECT_EQ(block->size_, 40);
  // An unknown device is ignored silently.
  log.clear();
  // Device 3 has no blocks in the set, and the reset writes no log line for it.
  set.resetAllBlockSize(static_cast<NOLKDeviceType>(3));
  EXPECT_TRUE(log.lines().empty());
}

TEST(CPUMemBlock, RefusesAShapeWhoseCountOverflows) {
  CPUMemBlock block;
  // A first good resize sets 16 bytes, so the later failures can be seen to leave the size
  // unchanged.
  block.resize({1, 4, 2, 2}, 1);
  nolktest::LogCapture log;
  EXPECT_FALSE(block.resize({65536, 65536}, 0));
  EXPECT_FALSE(block.resize({1, 2147483647, 1, 1}, 3));
  EXPECT_EQ(block.size_, 16);
  // Each refused shape logs the same line once, hence a count of two.
  EXPECT_EQ(log.count("Cannot resize block 0 to a shape of more than 2147483647 elements."), 2) << log.dump();
}

TEST(GPUMemBlock, ExtentGrowsComponentwise) {
  GPUMemBlock block;
  // A fresh block starts with extent {-1,-1}, and data_ holds -1 cast to a pointer rather than
  // null.
  EXPECT_EQ(block.extent_, (std::vector<int>{-1, -1}));
  EXPECT_EQ(block.data_, reinterpret_cast<void*>(-1));
  // {1,5,7,9} under format 1 gives extent {18,7}. Later resizes keep the componentwise maximum, so
  // {2,1,3,3} changes nothing and {9,20} raises only the first value, to 20.
  EXPECT_TRUE(block.resize({1, 5, 7, 9}, 1));
  EXPECT_EQ(block.extent_, (std::vector<int>{18, 7}));
  EXPECT_TRUE(block.resize({2, 1, 3, 3}, 1));
  EXPECT_EQ(block.extent_, (std::vector<int>{18, 7}));
  EXPECT_TRUE(block.resize({9, 20}, 1));
  EXPECT_EQ(block.extent_, (std::vector<int>{20, 7}));

  nolktest::LogCapture log;
  // A three-dim shape is refused with exactly one error line, and the extent stays as it was.
  EXPECT_FALSE(block.resize({1, 2, 3}, 1));
  EXPECT_EQ(block.extent_, (std::vector<int>{20, 7}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, kPrefix + "resize() --- Cannot resize feature to this shape which has 3 dims.");
}

// For both tables, a second binding of the same key is ignored. find with only a device returns
// the inserted blocks in insertion order.
TEST(MemBlockSet, FirstBindingWins) {
  MemBlockSet set;
  auto* a = new CPUMemBlock(0);
  auto* b = new CPUMemBlock(1);
  set.insert(NOLK_ARM_CPU, a);
  set.insert(NOLK_ARM_CPU, b);
  set.mapInsert(NOLK_ARM_CPU, 4, a);
  set.mapInsert(NOLK_ARM_CPU, 4, b);
  set.mapInsert(NOLK_ARM_CPU, 5, b);
  EXPECT_EQ(set.find(NOLK_ARM_CPU, 4), a);
  EXPECT_EQ(set.find(NOLK_ARM_CPU, 5), b);
  EXPECT_EQ(set.find(NOLK_ARM_CPU), (std::vector<nolkllm::MemBlock*>{a, b}));

  set.mapInsertForCommonBlock(NOLK_ARM_CPU, 2, 9, b);
  set.mapInsertForCommonBlock(NOLK_ARM_CPU, 2, 9, a);
  set.mapInsertForCommonBlock(NOLK_ARM_CPU, 3, 9, a);
  EXPECT_EQ(set.findCommonBlock(NOLK_ARM_CPU, 2, 9), b);
  EXPECT_EQ(set.findCommonBlock(NOLK_ARM_CPU, 3, 9), a);
}

TEST(MemBlockSet, FailedLookupsLogAndYieldNothing) {
  MemBlockSet set;
  auto* block = new CPUMemBlock(0);
  set.insert(NOLK_ARM_CPU, block);
  set.mapInsert(NOLK_ARM_CPU, 1, block);
  set.mapInsertForCommonBlock(NOLK_ARM_CPU, 0, 1, block);
  // Bindings on NOLK_GRAPH_RUNTIME let its lookups reach the layer and graph tables, where misses
  // are expected to stay silent.
  set.mapInsert(nolkllm::NOLK_GRAPH_RUNTIME, 1, block);
  set.mapInsertForCommonBlock(nolkllm::NOLK_GRAPH_RUNTIME, 0, 1, block);
  const auto dev3 = static_cast<NOLKDeviceType>(3);
  struct Case {
    const char* name;
    std::function<bool()> lookup;  // true when the result is empty
    std::string message;           // empty: silent
    int priority;
  };
  // On unknown devices and graphs, misses log at priority 6; a missing layer in the plain table
  // logs at 5, and in the common table at 6.
  const Case cases[] = {
      {"blocks of unknown device", [&] { return set.find(dev3).empty(); },
       kPrefix + "find() --- Cannot find device type [3] in set.", 6},
      {"unbound layer", [&] { return set.find(NOLK_ARM_CPU, 2) == nullptr; },
       kPrefix + "find() --- Cannot find mem block for layer id [2]", 5},
      {"unbound layer on device 5", [&] { return set.find(nolkllm::NOLK_GRAPH_RUNTIME, 2) == nullptr; }, "", 0},
      {"common of unknown device", [&] { return set.findCommonBlock(dev3, 0, 1) == nullptr; },
       kPrefix + "findCommonBlock() --- Cannot find device type [3] in set.", 6},
      {"common of unknown graph", [&] { return set.findCommonBlock(NOLK_ARM_CPU, 4, 1) == nullptr; },
       kPrefix + "findCommonBlock() --- Cannot find common mem block for graph id [4]", 6},
      {"common of unknown graph on device 5",
       [&] { return set.findCommonBlock(nolkllm::NOLK_GRAPH_RUNTIME, 4, 1) == nullptr; }, "", 0},
      {"common of unbound layer", [&] { return set.findCommonBlock(NOLK_ARM_CPU, 0, 2) == nullptr; },
       kPrefix + "findCommonBlock() --- Cannot find common mem block for layer id [2]", 6},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    EXPECT_TRUE(c.lookup()) << c.name;
    // An empty message means the lookup must write nothing at all.
    if (c.message.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.name << log.dump();
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_EQ(log.lines()[0].text, c.message) << c.name;
      EXPECT_EQ(log.lines()[0].priority, c.priority) << c.name;
    }
  }
}

}  // namespace
