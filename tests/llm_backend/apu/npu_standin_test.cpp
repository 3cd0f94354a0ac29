// The NPU calls against the simulator's wrapper stand-in: binding, environment, graph loads from a path
// and from a buffer, freeing a graph, and dma-bufs from its heaps.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "npu_sim/sim_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_model_writer.h"
#include "tests/support/test_paths.h"

namespace {

// Binds the simulator's library once per suite and resets simulator state before each test.
class NpuStandin : public ::testing::Test {
 protected:
  // Runs before any test in the suite; a failure here leaves every later call unbound.
  static void SetUpTestSuite() {
    // Every name is found: binding writes no message at all.
    nolktest::LogCapture log;
    ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY));
    EXPECT_EQ(log.count("Unable to open Neuron Runtime function"), 0) << log.dump();
    // A successful open also writes no dlopen or dlerror line.
    EXPECT_EQ(log.count("dlopen"), 0) << log.dump();
  }
  // Clears counters, recorded loads and pending injected failures, so each test's counts start
  // from zero.
  void SetUp() override { npu_sim::reset(); }

  static std::string graph_bytes() { return npufixture::apu_graph_bytes(npufixture::ApuModelConfig{}, 0, 1, 0); }
  // Each call rewrites the same scratch file and returns its path, which the simulator then uses
  // as the counter key.
  static std::string graph_file() { return nolktest::writeScratchFile("graph.dla", graph_bytes()); }
};

TEST_F(NpuStandin, EnvironmentStartsAgainAndVersionComesFromTheLibrary) {
  nolktest::LogCapture log;
  // Initialising again after the suite setup still succeeds and logs the library path first, at
  // debug priority.
  EXPECT_TRUE(qel::nolk_env_init(NPU_LIBRARY));
  EXPECT_STREQ(qel::nolk_npu_version(), "standin-1");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_DEBUG);
  EXPECT_EQ(log.lines()[0].tag, "_Q_llm_util-");
  EXPECT_EQ(log.lines()[0].text, std::string("set nolk npu libname: ") + NPU_LIBRARY + "\n");
  // Injects a failure into the next environment initialisation, and nolk_env_init reports it as
  // false.
  npu_sim::fail_next("env", 1, 7);
  EXPECT_FALSE(qel::nolk_env_init(NPU_LIBRARY));
}

TEST_F(NpuStandin, PathLoadPassesTheOptionsRecordAndNoSize) {
  std::string path = graph_file();
  nolktest::LogCapture log;
  void* handle = nullptr;
  // 77 is the power value, which shows up both in the options record and in the first log line.
  ASSERT_TRUE(qel::nolk_load_model_internal(&handle, path.c_str(), 77)) << npu_sim::errors().size();
  ASSERT_NE(handle, nullptr);
  // A path load is recorded under the path; a buffer load under "<buffer>".
  EXPECT_EQ(npu_sim::counters(path).loads, 1);
  // The expected record is 56 bytes long, with the power argument in byte 0, fixed values in bytes
  // 8 and 40, and zero everywhere else.
  std::vector<uint8_t> expected(56, 0);
  expected[0] = 77;
  expected[8] = 5;
  expected[40] = 1;
  EXPECT_EQ(npu_sim::last_load_options(), expected);
  // The load time varies from run to run, so only its prefix and " ms" suffix are checked.
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "apu power = 77");
  EXPECT_EQ(log.lines()[1].text.rfind("dla load time = ", 0), 0u);
  EXPECT_EQ(log.lines()[1].text.substr(log.lines()[1].text.size() - 3), " ms");

  // Freeing goes through the slot's address and leaves it null.
  EXPECT_EQ(qel::nolk_npu_deinit_common(&handle), 0);
  // Freeing writes null back through the slot's address, so a second free sees no handle.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(npu_sim::counters(path).deinits, 1);
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(NpuStandin, BufferLoadPassesItsSize) {
  std::string bytes = graph_bytes();
  void* handle = nullptr;
  // A buffer load is counted under "<buffer>" rather than under any path.
  ASSERT_TRUE(qel::nolk_load_model_buffer_internal(&handle, bytes.data(), static_cast<uint32_t>(bytes.size()), 100));
  EXPECT_EQ(npu_sim::counters("<buffer>").loads, 1);
  EXPECT_EQ(npu_sim::last_power(), 100);
  EXPECT_EQ(qel::nolk_npu_deinit_common(&handle), 0);
  // A buffer cut short no longer parses: the size reached the library.
  nolktest::LogCapture log;
  // With only 10 bytes the graph cannot parse, the slot stays null, and the last line is the
  // failure report.
  EXPECT_FALSE(qel::nolk_load_model_buffer_internal(&handle, bytes.data(), 10, 100));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(log.lines().back().priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(log.lines().back().text, "nolk_npu_init fail!");
}

TEST_F(NpuStandin, LoadFailureIsReportedAndLeavesTheSlot) {
  std::string path = graph_file();
  // Makes the next load fail, while the power line is still written before the load is tried.
  npu_sim::fail_next("load", 1, 3);
  nolktest::LogCapture log;
  void* handle = nullptr;
  EXPECT_FALSE(qel::nolk_load_model_internal(&handle, path.c_str(), 100));
  EXPECT_EQ(handle, nullptr);
  // The first line is the power message; the failure comes second.
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();
  EXPECT_EQ(log.lines()[1].text, "nolk_npu_init fail!");
}

TEST_F(NpuStandin, ExecutionFailureIsReported) {
  std::string path = graph_file();
  void* handle = nullptr;
  ASSERT_TRUE(qel::nolk_load_model_internal(&handle, path.c_str(), 100));
  // Makes the next three executions fail, one for each form called below.
  npu_sim::fail_next("exec", 3, 5);
  nolktest::LogCapture log;
  int fds[8] = {}, offsets[8] = {}, sizes[8] = {};
  void* addrs[8] = {};
  EXPECT_FALSE(qel::nolk_model_eval_usefd_internal(handle, addrs, fds, addrs, fds));
  EXPECT_FALSE(qel::nolk_model_eval_usefd_v2_internal(handle, addrs, fds, offsets, addrs, fds));
  EXPECT_FALSE(qel::nolk_model_eval_usefd_v3_internal(handle, addrs, fds, offsets, sizes, addrs, fds));
  // Each form reached the library.
  EXPECT_EQ(npu_sim::counters(path).executions, 3);
  EXPECT_EQ(log.count("nolk_npu_excute fail!"), 3);
  // Frees the graph; the result is not checked because the test has already decided its outcome.
  qel::nolk_npu_deinit_common(&handle);
}

TEST_F(NpuStandin, DmaBufferLifecycle) {
  qel::DmaBufAllocator allocator;
  ASSERT_TRUE(allocator.created());
  // Runs the same lifecycle against both named heaps.
  for (const char* heap : {qel::kDmaHeapCached, qel::kDmaHeapUncached}) {
    SCOPED_TRACE(heap);
    auto* buffer = new qel::DmaBuffer();
    buffer->bind(allocator.handle());
    // Bitwise OR calls both alloc and map, and the result is 0 only when both succeed.
    ASSERT_EQ(buffer->alloc(heap, 4096) | buffer->map(4096), 0);
    npu_sim::HeapBuffer recorded;
    // The simulator looks up what it recorded for this descriptor, including the heap name and
    // requested size.
    ASSERT_TRUE(npu_sim::heap_buffer(buffer->fd(), &recorded));
    EXPECT_EQ(recorded.heap, heap);
    EXPECT_EQ(recorded.size, 4096u);
    // The mapping is shared: what the CPU writes is in the descriptor's memory.
    std::memset(buffer->data(), 0x5A, 4096);
    int fd = buffer->fd();
    buffer->unmap();
    EXPECT_EQ(buffer->data(), nullptr);
    std::vector<uint8_t> back(4096);
    // Reading through the descriptor after unmap returns the written bytes, so the mapping was
    // shared, not private.
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), 4096);
    EXPECT_EQ(back[4095], 0x5A);
    buffer->close();
    // Close resets the descriptor to -1, and the buffer is then deleted separately.
    EXPECT_EQ(buffer->fd(), -1);
    delete buffer;
  }
}

TEST_F(NpuStandin, DmaBufferFailures) {
  struct Case {
    const char* name;
    const char* heap;
    size_t size;
    size_t map_length;
    bool alloc_fault;
    int alloc_result, map_result;
    std::vector<std::string> messages;
  };
  // The three cases are an injected heap refusal, a heap name the simulator does not know, and a
  // successful allocation followed by a zero-length map.
  const Case cases[] = {
      {"heap refuses", qel::kDmaHeapUncached, 64, 64, true, -1, -1,
       {"alloc dmabuf from dmabufheap fail.", "cannot map buffer, fd = -1"}},
      {"unknown heap", "system", 64, 64, false, -1, -1,
       {"alloc dmabuf from dmabufheap fail.", "cannot map buffer, fd = -1"}},
      {"mapping fails", qel::kDmaHeapUncached, 64, 0, false, 0, -1, {"map dma buffer fail."}},
  };
  qel::DmaBufAllocator allocator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case injects an allocation failure.
    if (c.alloc_fault) npu_sim::fail_next("alloc", 1, -1);
    nolktest::LogCapture log;
    qel::DmaBuffer buffer;
    buffer.bind(allocator.handle());
    EXPECT_EQ(buffer.alloc(c.heap, c.size), c.alloc_result);
    // The requested length is stored even when allocation fails.
    EXPECT_EQ(buffer.length(), c.size);
    EXPECT_EQ(buffer.map(c.map_length), c.map_result);
    // No data pointer is set whenever mapping fails.
    EXPECT_EQ(buffer.data(), nullptr);
    std::vector<std::string> texts;
    for (const auto& l : log.lines()) {
      // Every message in these failures is written at error priority.
      EXPECT_EQ(l.priority, ANDROID_LOG_ERROR);
      texts.push_back(l.text);
    }
    EXPECT_EQ(texts, c.messages);
    // Releasing a failed buffer unmaps nothing and closes only a descriptor it got.
    buffer.unmap();
    buffer.close();
    // In the third case a real descriptor was closed, and in the others the descriptor was already
    // -1.
    EXPECT_EQ(buffer.fd(), -1);
  }

  // A buffer given up after its mapping failed closes the descriptor it got.
  int fd = -1;
  {
    qel::DmaBuffer buffer;
    buffer.bind(allocator.handle());
    // The allocation succeeds here, so only the zero-length map fails.
    ASSERT_EQ(buffer.alloc(qel::kDmaHeapUncached, 64), 0);
    EXPECT_EQ(buffer.map(0), -1);
    fd = buffer.fd();
    // A descriptor above 0 keeps this check apart from the descriptor-0 case, which must never be
    // closed.
    ASSERT_GT(fd, 0);
  }
  // The buffer's destructor closed the descriptor, so F_GETFD now fails on it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(NpuStandin, AllocatorCreationFailureMakesBuffersInvalid) {
  // Makes allocator creation fail, so the allocator hands out a null handle.
  npu_sim::fail_next("allocator", 1, 1);
  nolktest::LogCapture log;
  qel::DmaBufAllocator allocator;
  EXPECT_FALSE(allocator.created());
  EXPECT_EQ(allocator.handle(), nullptr);
  qel::DmaBuffer buffer;
  buffer.bind(allocator.handle());
  // A buffer bound to a null allocator reports itself invalid before any allocation is tried.
  EXPECT_FALSE(buffer.valid());
  EXPECT_EQ(buffer.alloc(qel::kDmaHeapUncached, 128), -1);
  EXPECT_EQ(buffer.map(128), -1);
  std::vector<std::string> texts;
  for (const auto& l : log.lines()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"create allocator fail.", "allocator is null.",
                                             "alloc is null cannot alloc dmabufheap.",
                                             "cannot map buffer, fd = -1"}));
}

}  // namespace
