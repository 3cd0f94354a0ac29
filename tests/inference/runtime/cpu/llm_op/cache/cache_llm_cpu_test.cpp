// KV cache (LLM op 119): appends across steps in each layout, the address hand-over, overflow refusals.
#include "inference/runtime/cpu/llm_op/cache_llm_cpu.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

// Op code that the harness's create() builds; every test here makes the cache through it.
constexpr int kCache = 119;
// Refusals from resize() and from the creator are logged under this source file, while refusals
// from forward() name the leaf's own file (Leaf::file).
constexpr const char* kFamilyFile = "inference/runtime/cpu/llm_op/cache_llm_cpu.cpp";

// One entry per data-type leaf; elem is the byte size of one element and turns element counts and
// cache indices into byte offsets.
struct Leaf {
  int data_type;
  size_t elem;
  const char* file;  // the leaf's source, named by its forward messages
};
const Leaf kLeaves[] = {
    {1, 4, "inference/runtime/cpu/arm/llm_fp32/cache_llm_cpu_fp32.cpp"},
    {2, 2, "inference/runtime/cpu/arm/llm_fp16/cache_llm_cpu_fp16.cpp"},
};

// Distinct bytes per step, so a row written by one step is told apart from another step's.
std::vector<uint8_t> pattern(size_t n, int step) {
  // Byte i of step s is i*7 + s*61 + 1, cut to 8 bits: byte 0 is 1 for step 0 and 62 for step 1,
  // so neighbouring steps write different bytes.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + step * 61 + 1);
  return v;
}

// The top's memory block holds the cache's address, not cached values; this copies that pointer
// out of its first bytes with memcpy, so no alignment of data_ is assumed.
const uint8_t* cacheAddress(nolkllm::FeatureMap* top) {
  const uint8_t* address = nullptr;
  std::memcpy(&address, top->memBlock()->data_, sizeof(address));
  return address;
}

// Element count of a shape; an empty dims list gives 1.
int64_t product(const std::vector<int>& dims) {
  int64_t n = 1;
  for (int d : dims) n *= d;
  return n;
}

struct Layout {
  const char* name;
  int cache_dim;
  // The bottom of S positions, and where element (index in the bottom) lands in the cache.
  std::vector<int> (*shape)(int s);
  // Returns an element offset, not a byte offset, in a cache of max_sqlen positions; callers
  // multiply it by elem. For [2,S,3] with s=1, past=4, max=16, element i=4 is in slice 4/3=1, so
  // (1*16+4)*3 + 4%3 = 61. For [2,3,S] with s=4, past=5, max=16, i=6 gives 6/4*16 + 5 + 6%4 = 23.
  size_t (*cacheIndex)(size_t i, int s, int n_past, int max_sqlen);
  // The shape the top must report once total positions are cached.
  std::vector<int> (*topShape)(int total);
};
// [1, S, 2, 3]: cache [max][6]
// [2, S, 3]:    cache [2][max][3]
// [2, 3, S]:    cache [2][3][max]
const Layout kLayouts[] = {
    {"[1,S,2,3]", 1,
     [](int s) {
       // The sequence runs along axis 1 with a 2x3 row behind it, so each position is 6 contiguous
       // elements and the index is past*6 + i.
       return std::vector<int>{1, s, 2, 3};
     },
     [](size_t i, int, int past, int) { return past * size_t{6} + i; },
     [](int t) {
       return std::vector<int>{1, t, 2, 3};
     }},
    {"[2,S,3]", 1,
     [](int s) {
       // Two leading slices each hold max positions of 3 values, so a step's elements split at s*3
       // between the slices.
       return std::vector<int>{2, s, 3};
     },
     [](size_t i, int s, int past, int max) { return (i / (s * 3) * max + past) * 3 + i % (s * 3); },
     [](int t) {
       return std::vector<int>{2, t, 3};
     }},
    {"[2,3,S]", 2,
     [](int s) {
       // The sequence is the last axis: each of the 2x3 rows owns max contiguous slots, and the
       // step lands at past inside each row.
       return std::vector<int>{2, 3, s};
     },
     [](size_t i, int s, int past, int max) { return i / s * max + past + i % s; },
     [](int t) {
       return std::vector<int>{2, 3, t};
     }},
};

// Each leaf in each layout runs four steps that fill 9 of the 16 positions, and after every step
// all earlier steps' bytes are checked at their cache indices.
TEST(CacheLLMCPU, AppendsEveryStepAtNPastAndKeepsEarlierRows) {
  constexpr int kMax = 16;
  for (const Leaf& leaf : kLeaves) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(layout.name) + " data type " + std::to_string(leaf.data_type));
      nolktest::LLMOpHarness h(leaf.data_type);
      h.runtime().max_sqlen_ = kMax;
      // Declared with S = 0; each step sets the real length through dims_ before it runs.
      nolkllm::FeatureMap* bottom = h.addInput(layout.shape(0));  // dynamic S declared 0
      nolkllm::FeatureMap* top = h.addOutput(layout.topShape(1));
      // cache_dim names the sequence axis: 1 for the first two layouts, 2 for the last.
      h.layer().attrs["cache_dim"].set_int_value(layout.cache_dim);
      ASSERT_NE(h.create(kCache), nullptr);
      ASSERT_TRUE(h.op()->valid());
      // A prompt of 3, then two single steps, then a chunk of 4 that fills positions 5..8.
      const int steps[][2] = {{0, 3}, {3, 1}, {4, 1}, {5, 4}};
      std::vector<std::vector<uint8_t>> written;
      const uint8_t* first_address = nullptr;
      for (int step = 0; step < 4; ++step) {
        const int n_past = steps[step][0], s = steps[step][1];
        // The step's length is set by changing the bottom's dims in place, and run() must pick up
        // the change.
        bottom->dims_ = layout.shape(s);
        const size_t bytes = static_cast<size_t>(product(bottom->dims_)) * leaf.elem;
        written.push_back(pattern(bytes, step));
        h.setInput(bottom, written.back());
        // Each step starts where the earlier ones ended: n_past is 0, 3, 4, 5 for lengths 3, 1, 1,
        // 4.
        h.runtime().n_past_ = n_past;
        ASSERT_EQ(h.run(), 0);
        // For the last step, n_past 5 plus s 4 means the top reports 9 positions.
        EXPECT_EQ(top->dims_, layout.topShape(n_past + s));
        const uint8_t* cache = cacheAddress(top);
        ASSERT_NE(cache, nullptr);
        if (step == 0) first_address = cache;
        EXPECT_EQ(cache, first_address);  // one buffer for the operator's life
        // Every step written so far is still in place.
        for (int k = 0; k <= step; ++k) {
          const int kp = steps[k][0], ks = steps[k][1];
          const size_t count = written[k].size() / leaf.elem;
          for (size_t i = 0; i < count; ++i) {
            // Both sides are scaled by elem; step 3 in [1,S,2,3] on the 4-byte leaf reads at byte
            // (5*6 + i)*4.
            ASSERT_EQ(std::memcmp(cache + layout.cacheIndex(i, ks, kp, kMax) * leaf.elem,
                                  written[k].data() + i * leaf.elem, leaf.elem),
                      0)
                << "step " << k << " element " << i;
          }
        }
      }
    }
  }
}

// One decode position: the bottom's 1*1*32*128 = 4096 elements form a single row, which must land
// after the 10 rows already cached.
TEST(CacheLLMCPU, ADecodeStepIntoALargeCacheWritesItsPosition) {
  for (const Leaf& leaf : kLeaves) {
    SCOPED_TRACE(leaf.data_type);
    nolktest::LLMOpHarness h(leaf.data_type);
    h.runtime().max_sqlen_ = 1024;
    nolkllm::FeatureMap* bottom = h.addInput({1, 1, 32, 128});
    nolkllm::FeatureMap* top = h.addOutput({1, 1, 32, 128});
    h.layer().attrs["cache_dim"].set_int_value(1);
    ASSERT_NE(h.create(kCache), nullptr);
    h.runtime().n_past_ = 10;
    const std::vector<uint8_t> row = pattern(4096 * leaf.elem, 3);
    h.setInput(bottom, row);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(top->dims_, (std::vector<int>{1, 11, 32, 128}));
    // With n_past 10 the row starts 10 row sizes in, which is 10*16384 bytes for the 4-byte leaf.
    EXPECT_EQ(std::memcmp(cacheAddress(top) + 10 * row.size(), row.data(), row.size()), 0);
  }
}

TEST(CacheLLMCPU, RefusesPositionsPastItsLengthInResizeAndForward) {
  struct Case {
    int n_past, s;
    const char* resize_message;
    const char* forward_message;
  };
  // The first case is too long on its own (1025 > 1024), the second because 1020 + 5 = 1025, and
  // the third pairs INT_MAX with a length of one and must still be refused, with that n_past_ in
  // the message.
  const Case cases[] = {
      {0, 1025, "cache-llm-cpu::resize: input sequence length(1025) exceeds max-sequence-length(1024)",
       "input sequence length(1025) exceeds max-sequence-length(1024)"},
      {1020, 5, "cache-llm-cpu::resize: sql + n_past_(1020) exceeds max_sqlen_(1024), not supported yet",
       "sql + n_past_(1020) exceeds max_sqlen_(1024), not supported yet"},
      {INT_MAX, 1, "cache-llm-cpu::resize: sql + n_past_(2147483647) exceeds max_sqlen_(1024), not supported yet",
       "sql + n_past_(2147483647) exceeds max_sqlen_(1024), not supported yet"},
  };
  for (const Leaf& leaf : kLeaves) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.resize_message) + " data type " + std::to_string(leaf.data_type));
      nolktest::LLMOpHarness h(leaf.data_type);
      h.runtime().max_sqlen_ = 1024;
      nolkllm::FeatureMap* bottom = h.addInput({1, 1, 2, 4});
      nolkllm::FeatureMap* top = h.addOutput({1, 1, 2, 4});
      h.layer().attrs["cache_dim"].set_int_value(1);
      ASSERT_NE(h.create(kCache), nullptr);
      ASSERT_EQ(h.run(), 0);  // one good step, so forward below meets a sized top
      // The step that follows is given its length and n_past_ without a fresh run, so resize and
      // forward below each judge it directly.
      bottom->dims_ = {1, c.s, 2, 4};
      h.runtime().n_past_ = c.n_past;
      {
        nolktest::LogCapture log;
        // resize refuses with -2 and logs exactly one line under the family file.
        EXPECT_EQ(h.op()->resize(), -2);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].text,
                  std::string("File: ") + kFamilyFile + ", Func: resize() --- " + c.resize_message);
      }
      nolktest::LogCapture log;
      // forward, called with the same refused state, returns -2 and logs its own line under the
      // leaf's file.
      EXPECT_EQ(h.forward(), -2);
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].text, std::string("File: ") + leaf.file + ", Func: forward() --- " + c.forward_message);
      EXPECT_EQ(top->dims_, (std::vector<int>{1, 1, 2, 4}));  // the refused step changed nothing
    }
  }
}

// After a resize at n_past 0 the top holds 1 position; changing n_past_ to 2 alone makes forward
// expect 2 + 1 = 3 and refuse.
TEST(CacheLLMCPU, ForwardRefusesATopOfAnotherLength) {
  for (const Leaf& leaf : kLeaves) {
    SCOPED_TRACE(leaf.data_type);
    nolktest::LLMOpHarness h(leaf.data_type);
    h.runtime().max_sqlen_ = 8;
    h.addInput({2, 1, 4});
    h.addOutput({2, 1, 4});
    h.layer().attrs["cache_dim"].set_int_value(1);
    ASSERT_NE(h.create(kCache), nullptr);
    ASSERT_EQ(h.resize(), 0);
    h.runtime().n_past_ = 2;  // a new step without its resize
    nolktest::LogCapture log;
    EXPECT_EQ(h.forward(), -2);
    EXPECT_TRUE(
        log.contains(std::string("File: ") + leaf.file + ", Func: forward() --- invalid top shape dim(1): 1 != 3"))
        << log.dump();
  }
}

// An n_past_ of -1 is refused by both resize and forward, and each logs its own reason.
TEST(CacheLLMCPU, ANegativeNPastWritesNothing) {
  for (const Leaf& leaf : kLeaves) {
    SCOPED_TRACE(leaf.data_type);
    nolktest::LLMOpHarness h(leaf.data_type);
    h.runtime().max_sqlen_ = 8;
    h.addInput({1, 1, 2, 4});
    h.addOutput({1, 1, 2, 4});
    h.layer().attrs["cache_dim"].set_int_value(1);
    ASSERT_NE(h.create(kCache), nullptr);
    ASSERT_EQ(h.run(), 0);
    h.runtime().n_past_ = -1;
    nolktest::LogCapture log;
    EXPECT_EQ(h.op()->resize(), -2);
    EXPECT_EQ(h.forward(), -2);  // before the cache's first position
    EXPECT_TRUE(log.contains("Func: resize() --- invalid n_past_ of -1 or sequence length of 1")) << log.dump();
    EXPECT_TRUE(
        log.contains(std::string(leaf.file) + ", Func: forward() --- bottom does not fit the cache: n_past_ -1"))
        << log.dump();
  }
}

TEST(CacheLLMCPU, UnsupportedLayoutsAreInvalidAndResizeRechecksTheRow) {
  struct Case {
    std::vector<int> shape;
    int cache_dim;  // -1: attribute absent
    bool valid;
  };
  // Only the first shape is valid: the sequence axis must be the one cache_dim names, and the rest
  // of the shape must give a non-empty row.
  const Case cases[] = {
      {{1, 0, 32, 128}, 1, true},    // a declared S of 0 still gives a row of 32 x 128
      {{1, 4, 32, 128}, -1, false},  // missing cache_dim reads 0
      {{1, 4, 32, 128}, 2, false},  {{4, 32, 128}, 0, false},
      {{4, 128}, 1, false},         {{1, 4, 0, 128}, 1, false},  // a zero row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape) + " cache_dim " + std::to_string(c.cache_dim));
    nolktest::LLMOpHarness h(1);
    h.runtime().max_sqlen_ = 16;
    h.addInput(c.shape);
    h.addOutput(c.shape);
    // cache_dim -1 leaves the attribute unset, which the second case expects to read as 0.
    if (c.cache_dim >= 0) h.layer().attrs["cache_dim"].set_int_value(c.cache_dim);
    nolktest::LogCapture log;
    ASSERT_NE(h.create(kCache), nullptr);
    // create() still returns an operator for an unsupported layout; only valid() reports the
    // problem, along with the logged line.
    EXPECT_EQ(h.op()->valid(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(log.contains("Func: CacheLLMCPU() --- unsupported cache of dimSize")) << log.dump();
    }
  }
  // A bottom whose row differs from the one the cache was sized for.
  nolktest::LLMOpHarness h(1);
  // The cache is sized at create for a row of 4*8 = 32 elements, so widening the last axis to 16
  // gives a row of 64, which resize refuses.
  h.runtime().max_sqlen_ = 16;
  nolkllm::FeatureMap* bottom = h.addInput({1, 1, 4, 8});
  h.addOutput({1, 1, 4, 8});
  h.layer().attrs["cache_dim"].set_int_value(1);
  ASSERT_NE(h.create(kCache), nullptr);
  bottom->dims_ = {1, 1, 4, 16};
  nolktest::LogCapture log;
  EXPECT_EQ(h.resize(), -2);
  EXPECT_TRUE(log.contains("Func: resize() --- cache row of the bottom (64) differs from the cache row (32)"))
      << log.dump();
}

TEST(CacheLLMCPU, CreatorPicksTheLeafOfTheDataTypeOrRefusesIt) {
  struct Case {
    int data_type;
    const char* leaf;  // empty: refused
  };
  const Case cases[] = {{1, "FP32"}, {2, "FP16"}, {3, ""}, {6, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_type);
    nolktest::LLMOpHarness h(c.data_type);
    h.runtime().max_sqlen_ = 4;
    h.addInput({1, 1, 2, 4});
    h.addOutput({1, 1, 2, 4});
    h.layer().attrs["cache_dim"].set_int_value(1);
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kCache);
    // An empty leaf name marks a data type the creator must refuse.
    if (*c.leaf != '\0') {
      ASSERT_NE(op, nullptr);
      // Exactly one of the two casts succeeds, and which one matches the data type.
      EXPECT_EQ(c.data_type == 1, dynamic_cast<nolkllm::CacheLLMCPUFP32*>(op) != nullptr);
      EXPECT_EQ(c.data_type == 2, dynamic_cast<nolkllm::CacheLLMCPUFP16*>(op) != nullptr);
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      EXPECT_EQ(op, nullptr);
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].text, std::string("File: ") + kFamilyFile +
                                         ", Func: create() --- CacheLLMCPUCreator do not support " +
                                         std::to_string(c.data_type) + " type yet.");
    }
  }
}

}  // namespace
