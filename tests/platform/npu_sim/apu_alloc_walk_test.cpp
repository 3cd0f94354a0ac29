// Every C entry of the APU front that allocates, walked over each of its allocations, one failing and
// then every one from there on: it answers with its code and its guard's line, or as a clean run. It
// lets no exception out, never ends the process, and a refused load or heap allocation leaves no graph
// or descriptor behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "npu_sim/apu_front.h"
#include "tests/platform/npu_sim/apu_hand_driver.h"
#include "tests/platform/npu_sim/sim_walks.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/process_census.h"

namespace npusimtest {
namespace {

using nolktest::AllocWalk;
using nolktest::walkAllocationsInBothModes;

// First in this program, so the simulator's state is first used inside the walked call: a refusal with
// its own line is still that refusal, whatever allocation fails. Each point runs in a process of its
// own, so that every point meets the state's making, not the first alone.
TEST(ApuFrontWalk, TheFirstCallOfTheProcessRefusesWithItsCode) {
  walkAllocationsInBothModes(first_call_walk(
      "nolk_npu_deinit_common(null)", [] { return nolk_npu_deinit_common(nullptr) == npu_sim::kCheckFailed ? 0 : 1; }));
}

TEST(ApuFrontWalk, EnvironmentAndHeapBuffers) {
  {
    AllocWalk w = entry_walk("nolk_npu_env_init",
                             [] { return nolk_npu_env_init(1, "libneuron_runtime.8.so", "/data/local/tmp/apu_walk"); });
    w.prepare = [] { npu_sim::reset(); };  // the record of the call before holds no strings
    w.afterwards = [] {
      EXPECT_EQ(nolk_npu_env_init(1, "libneuron_runtime.8.so", "/data/local/tmp/apu_walk"), 0);
      EXPECT_EQ(npu_sim::env_calls().runtime, "libneuron_runtime.8.so");
    };
    walkAllocationsInBothModes(w);
  }
  {
    void* allocator = nullptr;
    AllocWalk w;
    w.call = "nolk_CreateDmabufHeapBufferAllocator";
    w.run = [&] { return (allocator = nolk_CreateDmabufHeapBufferAllocator()) ? 0 : 1; };
    w.refusal_lines = {"nolk_CreateDmabufHeapBufferAllocator: out of memory"};
    w.on_success = [&] { nolk_FreeDmabufHeapBufferAllocator(allocator); };
    walkAllocationsInBothModes(w);
  }
  void* allocator = nolk_CreateDmabufHeapBufferAllocator();
  ASSERT_NE(allocator, nullptr);
  int fd = -1;
  AllocWalk w;
  w.call = "nolk_DmabufHeapAlloc";
  w.run = [&] {
    fd = nolk_DmabufHeapAlloc(allocator, "mtk_mm-uncached", 4096, 0, 0);
    return fd > 0 ? 0 : fd;
  };
  w.refusal_codes = {-1};
  w.refusal_lines = {"nolk_DmabufHeapAlloc: out of memory"};
  w.kept = nolktest::keep([] { return nolktest::open_fd_count(); });
  w.on_success = [&] {
    npu_sim::HeapBuffer b;
    EXPECT_TRUE(npu_sim::heap_buffer(fd, &b));
    EXPECT_EQ(b.size, 4096u);
    // Off the registry too, so the next buffer (with the same descriptor) is registered anew.
    npu_sim::forget_heap_buffer(fd);
    close(fd);
  };
  walkAllocationsInBothModes(w);
  nolk_FreeDmabufHeapBufferAllocator(allocator);
}

// A graph load reads and parses the graph's descriptor; a release frees it whatever its bookkeeping can
// keep.
TEST(ApuFrontWalk, GraphLoadAndRelease) {
  npu_sim::reset();
  const npufixture::ApuModelFiles files =
      npufixture::write_apu_model(npufixture::fixture_dir("apu_load_walk"), npufixture::ApuModelConfig{});
  const std::string& path = files.prompt_graphs[0];
  const std::vector<uint8_t> options = npufixture::apu_load_options(100);
  void* handle = nullptr;
  auto load = [&] { return nolk_npu_init_mtk_large_common(&handle, path.c_str(), 0, "", 0, options.data()); };
  {
    AllocWalk w = entry_walk("nolk_npu_init_mtk_large_common", load);
    w.prepare = [&] { handle = nullptr; };
    w.kept = nolktest::keep([] { return npu_sim::live_handles(); });
    w.on_refusal = [&] { EXPECT_EQ(handle, nullptr); };
    w.on_success = [&] {
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(nolk_npu_deinit_common(&handle), 0);
    };
    w.afterwards = [&] {
      ASSERT_EQ(load(), 0);
      EXPECT_EQ(nolk_npu_deinit_common(&handle), 0);
    };
    walkAllocationsInBothModes(w);
  }
  const int live = npu_sim::live_handles();
  AllocWalk w = entry_walk("nolk_npu_deinit_common", [&] { return nolk_npu_deinit_common(&handle); });
  w.prepare = [&] { ASSERT_EQ(load(), 0); };
  w.allocates_nothing = true;  // the graph's counters were made by its load
  w.on_success = [&] {
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(npu_sim::live_handles(), live);
  };
  walkAllocationsInBothModes(w);
  expect_only_memory_errors();
}

// The three execution forms run one prompt chunk again with the arguments of a clean run (its cache
// offsets are 0, so every form reads the same views).
TEST(ApuFrontWalk, Executions) {
  npu_sim::reset();
  const npufixture::ApuModelConfig cfg;
  const npufixture::ApuModelFiles files = npufixture::write_apu_model(npufixture::fixture_dir("apu_exec_walk"), cfg);
  const npufixture::ApuReference ref(files, cfg);
  ApuHandDriver driver(files, cfg, ref);
  std::vector<std::vector<int16_t>> logits;
  ASSERT_EQ(driver.prefill({5, 17, 42}, &logits), 0);
  ApuHandDriver::Execution e = driver.last_execution();
  ASSERT_EQ(e.call(), 0);
  const std::string clean = npufixture::fd_bytes(e.out_fds[0]);
  const struct {
    const char* entry;
    std::function<int()> call;
  } forms[] = {
      {"nolk_npu_excute_common_usefd",
       [&] { return nolk_npu_excute_common_usefd(e.handle, e.in_addrs.data(), e.fds.data(), e.out_addrs.data(),
                                                 e.out_fds.data()); }},
      {"nolk_npu_excute_common_usefd_v2",
       [&] { return nolk_npu_excute_common_usefd_v2(e.handle, e.in_addrs.data(), e.fds.data(), e.offsets.data(),
                                                    e.out_addrs.data(), e.out_fds.data()); }},
      {"nolk_npu_excute_common_usefd_v3", [&] { return e.call(); }},
  };
  for (const auto& form : forms) {
    AllocWalk w = entry_walk(form.entry, form.call);
    w.on_success = [&] { EXPECT_EQ(npufixture::fd_bytes(e.out_fds[0]), clean); };
    w.afterwards = [&] {
      ASSERT_EQ(form.call(), 0);
      EXPECT_EQ(npufixture::fd_bytes(e.out_fds[0]), clean);
    };
    walkAllocationsInBothModes(w);
  }
  expect_only_memory_errors();
}

}  // namespace
}  // namespace npusimtest
