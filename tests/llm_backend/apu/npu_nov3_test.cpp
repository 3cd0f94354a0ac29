// A wrapper library without the v3 execution form: that one name is reported once at binding, and only
// v3 runs fail; loads and the other forms still reach the library.
#include <gtest/gtest.h>

#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "npu_sim/sim_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_model_writer.h"
#include "tests/support/test_paths.h"

namespace {

TEST(NpuWithoutV3, OnlyV3RunsFail) {
  nolktest::LogCapture log;
  ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY));
  ASSERT_EQ(log.count("Unable to open Neuron Runtime function"), 1) << log.dump();
  EXPECT_TRUE(log.contains("Unable to open Neuron Runtime function [nolk_npu_excute_common_usefd_v3]\n"));

  npu_sim::reset();
  std::string path =
      nolktest::writeScratchFile("graph.dla", npufixture::apu_graph_bytes(npufixture::ApuModelConfig{}, 0, 1, 0));
  void* handle = nullptr;
  ASSERT_TRUE(qel::nolk_load_model_internal(&handle, path.c_str(), 100));

  int fds[8] = {}, offsets[8] = {}, sizes[8] = {};
  void* addrs[8] = {};
  log.clear();
  EXPECT_FALSE(qel::nolk_model_eval_usefd_v3_internal(handle, addrs, fds, offsets, sizes, addrs, fds));
  EXPECT_EQ(npu_sim::counters(path).executions, 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "nolk_npu_excute fail!");

  // The v1 and v2 forms are called (the stand-in counts them; these empty lists make them fail there).
  EXPECT_FALSE(qel::nolk_model_eval_usefd_internal(handle, addrs, fds, addrs, fds));
  EXPECT_FALSE(qel::nolk_model_eval_usefd_v2_internal(handle, addrs, fds, offsets, addrs, fds));
  EXPECT_EQ(npu_sim::counters(path).executions, 2);
  EXPECT_EQ(qel::nolk_npu_deinit_common(&handle), 0);
}

}  // namespace
