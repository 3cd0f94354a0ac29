#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inference/core/netspace.h"
#include "inference/core/runtime.h"
#include "nolk_instance.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/llm_fixture/net_builder.h"
#include "tests/support/llm_fixture/weights_file_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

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
                             "depthwise3x3Fp32ForNC4HW4", "depthwise3x3Stride2Fp32ForNC4HW4", "gemmInt8ForNC8HW8_2x8",
                             "gemmInt8SdotForNC8HW8Tile8x8", "convInt8SdotForNC8HW8Tile", "convInt8ForNC8HW8Tile",
                             "convWindowZpInt8ForNC8HW8_1x8", "lstmGatesGemvFp32",
                             "gemmUInt8ForNC8HW8Tile8x8", "gemmUInt8SdotForNC8HW8_2x8",
                             "gemmUInt8SdotForNC8HW8_2x8Blocks", "convWindowUInt8ForNC8HW8_1x8",
                             "linearQ4Layout0Sdot4Fp32", "linearQ4Layout0Sdot8Fp32", "depthwiseInt8ForNC8HW8Tile4x8",
                             "gemmFp32ForNC4HW4Bias", "gemmFp32ForNC4HW4Tile16Lanes3Bias", "im2colFp32ForNC4HW4",
                             "depthwiseUInt8ForNC8HW8Tile4x8", "depthwise3x3Stride2Int8ForNC8HW8Tile4x8",
                             "depthwise3x3Stride2UInt8ForNC8HW8Tile4x8", "depthwise3x3Int8ForNC8HW8Plane4x8",
                             "depthwise3x3UInt8ForNC8HW8Plane4x8"}) {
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

// Builds a one-layer model of op `type` through the shipped library and tells whether its creator was
// found: the layer may still be refused for the parameters or attributes it lacks, but the lookup's miss
// is the only "Cannot found operator" line a build writes. Either way the build gets as far as creating
// the layer (0, or the net space's refusal).
bool creatorFound(int type, nolkllm::NolkBuildConfig config) {
  config.log_level = 4;
  nolktest::LogCapture log;
  NolkLLMInstance instance;
  const int code = instance.createNeuralNetwork(config);
  EXPECT_TRUE(code == 0 || code == 301) << "type " << type << ": " << code << "\n" << log.dump();
  return !log.contains("Cannot found operator " + std::to_string(type) + " in cpu operator map.");
}

// Every op type a lite layer can name, as an fp32 model of one layer: exactly the 45 classic creators.
TEST(ShippedLibrary, FindsExactlyTheClassicCreators) {
  const std::set<int> classic = {1,  2,  4,  7,  10, 11, 12, 13,  14,  15,  18,  20,  22,  25,  26,
                                 27, 28, 29, 35, 43, 56, 72, 74,  77,  82,  95,  96,  97,  98,  99,
                                 100, 101, 102, 103, 104, 106, 107, 108, 109, 110, 111, 112, 113, 114, 116};
  ASSERT_EQ(classic.size(), 45u);
  std::set<int> found;
  for (int type = nolkllm::lite::OpParam_MIN + 1; type <= nolkllm::lite::OpParam_MAX; ++type) {
    nolktest::ClassicLayer op;
    op.name = "op";
    op.op_type = static_cast<uint8_t>(type);
    op.outputs = {{1, 8, 4, 4}};
    const std::vector<uint8_t> model = nolktest::oneLayerModel({{1, 8, 4, 4}}, op).finish();
    if (creatorFound(type, nolktest::fp32ModelConfig(model, 1))) found.insert(type);
  }
  EXPECT_EQ(found, classic);
}

// Every LLM op type up to 127, as the one layer after the input of a one-sub-graph model: exactly the 16
// LLM creators.
TEST(ShippedLibrary, FindsExactlyTheLLMCreators) {
  const std::set<int> llm = {1, 11, 13, 14, 20, 26, 29, 35, 82, 95, 96, 118, 119, 120, 121, 122};
  ASSERT_EQ(llm.size(), 16u);
  nolktest::WeightsFileWriter w;
  w.addFp32("w", {4}, {1, 2, 3, 4});
  const std::string weights = nolktest::writeScratchFile("shipped_llm_probe.bin", w.bytes());
  const char* weights_files[] = {weights.c_str()};
  std::set<int> found;
  for (int type = 1; type <= 127; ++type) {
    if (type == nolktest::kInputLayerType) continue;
    nolktest::NetBuilder net;
    net.dataFormat("NCHW");
    nolktest::SubGraphBuilder g = net.subGraph("g", 0);
    g.inputLayer("x", {1, 4});
    g.layer("op", type).input("x", 0, 0).tensor("w").outputShape({1, 4});
    g.output(1).memBlock(16, {0, 1});
    const std::string model = nolktest::writeScratchFile("shipped_llm_probe.pb", net.serialize());
    nolkllm::NolkBuildConfig config;
    config.netspace_type = 1;
    config.llm_model_file = model.c_str();
    config.llm_weights_files = weights_files;
    config.llm_weights_num = 1;
    if (creatorFound(type, config)) found.insert(type);
  }
  EXPECT_EQ(found, llm);
}

TEST(ShippedLibrary, ValidatesABuildConfiguration) {
  NolkLLMInstance instance;
  nolkllm::NolkBuildConfig config;
  config.log_level = 5;
  EXPECT_EQ(instance.createNeuralNetwork(config), 100);
}

}  // namespace
