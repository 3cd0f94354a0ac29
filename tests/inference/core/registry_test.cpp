// Net-space and runtime creator registries as the library fills them at load, lookups of unknown keys,
// runtime creation by device type and the CPU fallbacks of the build.
#include <gtest/gtest.h>

#include <memory>

#include "inference/core/container.h"
#include "inference/core/llm/llm_netspace.h"
#include "inference/core/net.h"
#include "inference/core/netspace.h"
#include "inference/core/runtime.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolkllm::BuildRecord;
using nolkllm::NOLKDeviceType;

// Expected lines begin with the source path and function that logged them, which ties each message
// to its file.
const char kNetspaceFile[] = "File: inference/core/netspace.cpp, Func: ";
const char kRuntimeFile[] = "File: inference/core/runtime.cpp, Func: ";

// Types 0 and 1 are filled at library load, before any test runs; 0 creates a NetSpace and 1 a
// MultiNetSpace.
TEST(NetSpaceRegistry, StartUpRegistersClassicAndMultiGraphCreators) {
  const nolkllm::NetSpaceCreator* classic = nolkllm::getNolkNetSpaceCreator(0);
  const nolkllm::NetSpaceCreator* llm = nolkllm::getNolkNetSpaceCreator(1);
  ASSERT_NE(classic, nullptr);
  ASSERT_NE(llm, nullptr);
  std::unique_ptr<nolkllm::NetSpaceObject> a(classic->create());
  std::unique_ptr<nolkllm::NetSpaceObject> b(llm->create());
  EXPECT_NE(dynamic_cast<nolkllm::NetSpace*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<nolkllm::MultiNetSpace*>(b.get()), nullptr);
  // A new net space owns an empty reader and is not initialised.
  ASSERT_NE(a->fileReader(), nullptr);
  EXPECT_EQ(a->fileReader()->recordCount(), 0u);
  EXPECT_FALSE(a->initialized());
  EXPECT_FALSE(b->initialized());
}

TEST(NetSpaceRegistry, SecondInsertOfATypeIsRefusedAndTheFirstStays) {
  const nolkllm::NetSpaceCreator* first = nolkllm::getNolkNetSpaceCreator(0);
  // static storage keeps the pointer given to the registry valid for the whole process.
  static const nolkllm::MultiNetSpaceCreator intruder;
  // Level 1 lets the duplicate notice through; it is expected at priority 3, with no file prefix.
  nolktest::NolkLogLevel level(1);
  nolktest::LogCapture log;
  EXPECT_FALSE(nolkllm::insertNolkNetSpaceCreator(0, &intruder));
  EXPECT_EQ(nolkllm::getNolkNetSpaceCreator(0), first);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "DeviceType has been exist.");
  EXPECT_EQ(log.lines()[0].priority, 3);
}

TEST(NetSpaceRegistry, UnknownTypeLogsAndYieldsNull) {
  nolktest::LogCapture log;
  // Type 2 has no creator, so the lookup logs at priority 6 and returns null.
  EXPECT_EQ(nolkllm::getNolkNetSpaceCreator(2), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            std::string(kNetspaceFile) + "getNolkNetSpaceCreator() --- Do not found this type for netspace creator.");
  EXPECT_EQ(log.lines()[0].priority, 6);

  log.clear();
  // createNetSpace logs the lookup's line first and its own line second, hence two lines.
  EXPECT_EQ(nolkllm::createNetSpace(2), nullptr);
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();
  EXPECT_EQ(log.lines()[1].text, std::string(kNetspaceFile) + "create() --- Cannot found creator: 2");
}

TEST(RuntimeRegistry, StartUpRegistersTheCpuRuntimeCreator) {
  const nolkllm::RuntimeCreator* creator = nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU);
  ASSERT_NE(creator, nullptr);
  EXPECT_NE(dynamic_cast<const nolkllm::CPURuntimeCreator*>(creator), nullptr);

  nolkllm::RuntimeConfig config;
  config.data_format = 1;
  config.data_type = 2;
  config.framework_id = 3;
  config.quant_type = 4;
  config.neon_dotprod = true;
  config.max_seq_len = 256;
  config.llm_compute_type = 6;
  config.num_threads = 2;
  config.power_mode = -1;  // no core selection: 4 threads, capped
  // Every config field is set to a distinct value, so a field copied into the wrong member would
  // fail one of the checks below.
  std::unique_ptr<nolkllm::Runtime> runtime(creator->create(config));
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(runtime->isInitialized());
  EXPECT_NE(runtime->intermediateBuffer(), nullptr);
  EXPECT_EQ(runtime->data_format_, 1);
  EXPECT_EQ(runtime->data_type_, 2);
  EXPECT_EQ(runtime->framework_id_, 3);
  EXPECT_EQ(runtime->quant_type_, 4);
  EXPECT_TRUE(runtime->neon_dotprod_);
  EXPECT_EQ(runtime->max_sqlen_, 256);
  EXPECT_EQ(runtime->llm_compute_type_, 6);
  EXPECT_EQ(static_cast<nolkllm::CPURuntime*>(runtime.get())->num_threads_, 2);
}

TEST(RuntimeRegistry, SecondInsertOfADeviceTypeIsRefused) {
  const nolkllm::RuntimeCreator* first = nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU);
  static const nolkllm::CPURuntimeCreator intruder;
  EXPECT_FALSE(nolkllm::insertNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU, &intruder));
  EXPECT_EQ(nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU), first);
}

TEST(RuntimeRegistry, OnlyTheCpuHasARuntime) {
  // Device types 1 to 6 all miss and each logs once, so among these only NOLK_ARM_CPU has a
  // creator.
  for (int device = 1; device <= 6; ++device) {
    nolktest::LogCapture log;
    EXPECT_EQ(nolkllm::getNolkRuntimeCreator(static_cast<NOLKDeviceType>(device)), nullptr) << device;
    EXPECT_EQ(log.count("Do not found this DeviceType."), 1) << device;
  }
}

TEST(RuntimeRegistry, CreateForADeviceWithoutRuntimeLogsBothMessages) {
  BuildRecord record;
  // Device 3 reaches create with no fallback, so the log holds the lookup's line and then create's
  // line.
  record.device_type = 3;
  nolktest::LogCapture log;
  EXPECT_EQ(nolkllm::create(record), nullptr);
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, std::string(kRuntimeFile) + "getNolkRuntimeCreator() --- Do not found this DeviceType.");
  EXPECT_EQ(log.lines()[1].text, std::string(kRuntimeFile) + "create() --- Cannot found creator: 3");
}

TEST(RuntimeRegistry, CreateForTheCpuHandsTheRecordsRuntimeConfig) {
  BuildRecord record;
  // A record left at its other defaults yields a runtime whose config comes from
  // record.runtime_config.
  record.runtime_config.framework_id = 4;
  std::unique_ptr<nolkllm::Runtime> runtime(nolkllm::create(record));
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->framework_id_, 4);
}

TEST(UsableDevice, FallsBackToTheCpuWithAWarning) {
  struct Case {
    uint32_t device;
    uint32_t expected;
    bool warned;
  };
  // Device 0 is kept with no warning, while 1 and 5 are rewritten to 0 with one warning each;
  // getUsableDevice changes the record in place.
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{5, 0, true}}) {
    BuildRecord record;
    record.device_type = c.device;
    nolktest::LogCapture log;
    nolkllm::getUsableDevice(record);
    EXPECT_EQ(record.device_type, c.expected);
    const std::string warning =
        "File: inference/core/net.cpp, Func: getUsableDevice() --- Check runtime failed, use NOLK_ARM_CPU instead.";
    EXPECT_EQ(log.count(warning), c.warned ? 1 : 0) << log.dump();
  }
}

// Exposes what both net spaces' init use: the runtime creation and the graph's named features.
class ProbeNetSpace : public nolkllm::NetSpace {
 public:
  using NetSpace::_createRuntime;
  // The map is keyed by the feature map's own name_, so lookups find it by that name.
  void addInput(nolkllm::FeatureMap* map) { inputs_[map->name_] = map; }
  // Setting the flag directly lets the lookups run without a real init.
  void markInitialized() { initialized_ = true; }
};

TEST(NetSpaceRuntime, FallsBackOnceToTheCpuAndLeavesItInTheRecord) {
  ProbeNetSpace net_space;
  BuildRecord record;
  record.device_type = 1;
  nolktest::LogCapture log;
  // The runtime falls back to the CPU once and writes 0 back into the record; the CPU attempt
  // succeeds, so its failure line never appears.
  net_space._createRuntime(record);
  EXPECT_NE(net_space.runtime(), nullptr);
  EXPECT_EQ(record.device_type, 0u);
  EXPECT_EQ(log.count("_createRuntime() --- Create runtime failed, use NOLK_ARM_CPU instead."), 1) << log.dump();
  EXPECT_EQ(log.count("Create CPU runtime failed"), 0);
}

TEST(NetSpaceFeatures, LookupsByName) {
  ProbeNetSpace net_space;
  nolkllm::FeatureMap input({"tokens", 0, {1, 8}, 0}, 2);
  net_space.addInput(&input);
  net_space.markInitialized();
  nolktest::LogCapture log;
  EXPECT_EQ(net_space.getInputTensor("tokens"), &input);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(net_space.getInputTensor("logits"), nullptr);
  // A null name logs as empty brackets, and the lookup returns null.
  EXPECT_EQ(net_space.getInputTensor(nullptr), nullptr);
  // With no outputs, the lookup reports the output count instead of the name.
  EXPECT_EQ(net_space.getOutputTensor("logits"), nullptr);
  ASSERT_EQ(log.lines().size(), 3u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, std::string(kNetspaceFile) + "getInputTensor() --- Cannot found input: [logits] in graph");
  EXPECT_EQ(log.lines()[1].text, std::string(kNetspaceFile) + "getInputTensor() --- Cannot found input: [] in graph");
  EXPECT_EQ(log.lines()[2].text, std::string(kNetspaceFile) + "getOutputTensor() --- Output feature size = 0.");
}

TEST(NetSpaceRuntime, UninitialisedNetSpacesRefuseEveryRun) {
  nolktest::LogCapture log;
  // Both net-space types refuse every call before init, and each writes its own invalid line,
  // hence two of each.
  for (int type : {0, 1}) {
    std::unique_ptr<nolkllm::NetSpaceObject> net_space(nolkllm::createNetSpace(type));
    ASSERT_NE(net_space, nullptr);
    EXPECT_FALSE(net_space->forward());
    EXPECT_FALSE(net_space->resizeMemBlock(nullptr, {1}, true));
    EXPECT_EQ(net_space->getInputTensor("in"), nullptr);
    EXPECT_EQ(net_space->getOutputTensor("out"), nullptr);
  }
  EXPECT_EQ(log.count("forward() --- NetSpace invalid!"), 2) << log.dump();
  EXPECT_EQ(log.count("resizeMemBlock() --- NetSpace invalid!"), 2);
  EXPECT_EQ(log.count("getInputTensor() --- NetSpace invalid!"), 2);
  EXPECT_EQ(log.count("getOutputTensor() --- NetSpace invalid!"), 2);
}

}  // namespace
