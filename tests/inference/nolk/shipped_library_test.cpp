#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "inference/core/netspace.h"
#include "inference/core/runtime.h"
#include "nolk_instance.h"

namespace {

TEST(ShippedLibrary, ReportsVersion) {
  NolkLLMInstance instance;
  EXPECT_STREQ(instance.getNolkVersion(), "4.0.0.0");
}

// Internal helpers stay hidden; only the public API is exported.
TEST(ShippedLibrary, ExportsOnlyPublicApi) {
  void* lib = dlopen("libnolk_llm.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "_ZN15NolkLLMInstance14getNolkVersionEv"), nullptr);
  EXPECT_NE(dlsym(lib, "_ZN15NolkLLMInstance19createNeuralNetworkERN7nolkllm15NolkBuildConfigE"), nullptr);
  EXPECT_NE(dlsym(lib, "_ZN7nolkllm11getLogLevelEv"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN7nolkllm8logWriteEiPKcS1_z"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN7nolkllm13checkCPUCountEPKc"), nullptr);
  // Assembly kernels carry no visibility preset; their sources mark them hidden.
  for (const char* kernel : {"gemmFp32ForNC4HW4Tile16", "gemmFp32ForNC4HW4Tile16Bias", "gemmFp32ForNC4HW4",
                             "gemmFp32ForNC4HW4Tile1", "convWindowFp32ForNC4HW4", "convRowFp32ForNC4HW4",
                             "depthwise3x3Fp32ForNC4HW4", "gemmInt8ForNC8HW8_2x8", "gemmInt8SdotForNC8HW8Tile8x8",
                             "convInt8SdotForNC8HW8Tile", "convWindowZpInt8ForNC8HW8_1x8", "lstmGatesGemvFp32",
                             "gemmUInt8ForNC8HW8Tile8x8", "gemmUInt8SdotForNC8HW8_2x8",
                             "gemmUInt8SdotForNC8HW8_2x8Blocks", "convWindowUInt8ForNC8HW8_1x8",
                             "linearQ4Layout0Sdot4Fp32", "linearQ4Layout0Sdot8Fp32", "depthwiseInt8ForNC8HW8Tile4x8"}) {
    EXPECT_EQ(dlsym(lib, kernel), nullptr) << kernel;
  }
  dlclose(lib);
}

// The start-up registrations survive linking into the shipped library and run when it loads.
TEST(ShippedLibrary, RegistersItsCreatorsAtLoad) {
  const nolkllm::NetSpaceCreator* classic = nolkllm::getNolkNetSpaceCreator(0);
  const nolkllm::NetSpaceCreator* llm = nolkllm::getNolkNetSpaceCreator(1);
  const nolkllm::RuntimeCreator* cpu = nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU);
  ASSERT_NE(classic, nullptr);
  ASSERT_NE(llm, nullptr);
  ASSERT_NE(cpu, nullptr);
  std::unique_ptr<nolkllm::NetSpaceObject> net_space(llm->create());
  ASSERT_NE(net_space, nullptr);
  EXPECT_FALSE(net_space->initialized());
  std::unique_ptr<nolkllm::Runtime> runtime(cpu->create(nolkllm::RuntimeConfig()));
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(runtime->isInitialized());
}

TEST(ShippedLibrary, ValidatesABuildConfiguration) {
  NolkLLMInstance instance;
  nolkllm::NolkBuildConfig config;
  config.log_level = 5;
  EXPECT_EQ(instance.createNeuralNetwork(config), 100);
}

}  // namespace
