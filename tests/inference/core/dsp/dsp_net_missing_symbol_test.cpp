// A stub library without nolk_dsp_init: the binding goes on without it, and creation then fails.
#include <gtest/gtest.h>

#include <string>

#include "base/shared_library/hexagon_stub_lib.h"
#include "hexagon_stub_state.h"
#include "inference/core/dsp_net.h"
#include "nolk_instance.h"
#include "tests/inference/core/dsp/dsp_model.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

// The stub lacks only the init symbol. The loader logs that one failure and binds the rest, so
// handle and forward are set while init stays null. Creation then returns 302 without calling the
// stub's init. The engine already created is released once, and the environment ends down.
TEST(DspNetMissingSymbol, BindsTheRestAndFailsAtInit) {
  nolktest::NolkLogLevel level(3);
  nolktest::LogCapture log;
  hexagonStubReset();
  const std::string model = dsptest::dspModel("", "", dsptest::singleIoText());
  auto config = dsptest::dspConfig(model);
  NolkLLMInstance instance;
  EXPECT_EQ(instance.createNeuralNetwork(config), 302);
  const std::string path = std::string(HEXAGON_STUB_DIR) + "/libnolk_hexagon_stub.so";
  EXPECT_TRUE(log.contains("File: base/shared_library/hexagon_stub_lib.cpp, Func: load() --- failed to load "
                           "nolk_dsp_init from " + path))
      << log.dump();
  // A single "failed to load nolk" line shows that no other symbol failed to bind.
  EXPECT_EQ(log.count("failed to load nolk"), 1);
  EXPECT_TRUE(log.contains("File: inference/core/dsp_net.cpp, Func: DspNet() --- nolk_dsp_net_init fail! ret=-1"));
  EXPECT_TRUE(log.contains("dsp_net create fail."));
  EXPECT_NE(nolkllm::hexagonStubLib().handle, nullptr);
  EXPECT_EQ(nolkllm::hexagonStubLib().init, nullptr);
  EXPECT_NE(nolkllm::hexagonStubLib().forward_single_in_single_out, nullptr);
  EXPECT_EQ(hexagonStubRecord().init_calls, 0);
  EXPECT_EQ(hexagonStubRecord().release_calls, 1);
  EXPECT_FALSE(nolkllm::dspEnvironmentUp());
}

}  // namespace
