// createNeuralNetwork: validation codes and messages, log-level clamping, net-space creation and the
// model reads of the LLM and classic roads.
#include "nolk_instance.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "inference/core/netspace.h"
#include "inference/nolk/src/nolk_build.h"
#include "tests/support/lite_model/container_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

using nolkllm::NolkBuildConfig;

// Every validation line createNeuralNetwork logs begins with this prefix; buildError appends a
// message so whole lines can be compared.
const char kBuildPrefix[] = "File: inference/nolk/src/nolk_instance.cpp, Func: createNeuralNetwork() --- ";

std::string buildError(const std::string& text) { return kBuildPrefix + text; }

// The fixture's NolkLogLevel sets the level to 3 for each test, because each build changes the
// global level.
class CreateNeuralNetwork : public ::testing::Test {
 protected:
  // Every build sets the global level; each test starts from the load-time level.
  nolktest::NolkLogLevel level_{3};

  // The bytes pass every validation check but are not a lite model, so a build that gets past
  // validation fails later with 201. model_size includes the terminating NUL.
  static NolkBuildConfig classicConfig() {
    NolkBuildConfig config;
    static const char kBytes[] = "not a lite model";
    config.model = kBytes;
    config.model_size = sizeof(kBytes);
    config.log_level = 4;
    return config;
  }

  // Sets netspace_type 1 so createNeuralNetwork takes the LLM road, which needs the model file and
  // weights fields instead of config.model.
  static NolkBuildConfig llmConfig(const char* model_file, const char** weights, int weights_num) {
    NolkBuildConfig config;
    config.netspace_type = 1;
    config.llm_model_file = model_file;
    config.llm_weights_files = weights;
    config.llm_weights_num = weights_num;
    config.log_level = 4;
    return config;
  }
};

// Refused cases must log exactly one line, the given message at priority 6. Accepted ones only
// need a code other than 100. The accepted edges shown are device 6, OpenCL priority 2, and power
// modes -1 and 2.
TEST_F(CreateNeuralNetwork, RefusesInvalidConfigurationsWithTheirMessages) {
  static const char* weights[] = {"weights.bin"};
  struct Case {
    const char* name;
    std::function<void(NolkBuildConfig&)> change;
    std::string message;  // empty: accepted by validation
  };
  const Case cases[] = {
      {"classic model null", [](NolkBuildConfig& c) { c.model = nullptr; }, "model file is null"},
      {"llm model file null",
       [](NolkBuildConfig& c) {
         c.netspace_type = 1;
         c.llm_weights_files = weights;
       },
       "llm model file is null"},
      {"llm weights null",
       [](NolkBuildConfig& c) {
         c.netspace_type = 1;
         c.llm_model_file = "model.pb";
       },
       "llm model file is null"},
      {"device 7", [](NolkBuildConfig& c) { c.device_type = 7; }, "runtime is not supported. runtime:7"},
      {"opencl 3", [](NolkBuildConfig& c) { c.opencl_priority = 3; }, "OpenCL prior is wrong. prior:3"},
      {"opencl -1", [](NolkBuildConfig& c) { c.opencl_priority = -1; }, "OpenCL prior is wrong. prior:-1"},
      {"power 3", [](NolkBuildConfig& c) { c.power_mode = 3; }, "Power level is wrong. perflevel:3"},
      {"power -2", [](NolkBuildConfig& c) { c.power_mode = -2; }, "Power level is wrong. perflevel:-2"},
      {"power max", [](NolkBuildConfig& c) { c.power_mode = 2147483647; },
       "Power level is wrong. perflevel:2147483647"},
      // Checked in order: the model comes first.
      {"model null and device 9",
       [](NolkBuildConfig& c) {
         c.model = nullptr;
         c.device_type = 9;
       },
       "model file is null"},
      {"device 6", [](NolkBuildConfig& c) { c.device_type = 6; }, ""},
      {"opencl 2", [](NolkBuildConfig& c) { c.opencl_priority = 2; }, ""},
      {"power -1", [](NolkBuildConfig& c) { c.power_mode = -1; }, ""},
      {"power 2", [](NolkBuildConfig& c) { c.power_mode = 2; }, ""},
  };
  for (const Case& c : cases) {
    NolkBuildConfig config = classicConfig();
    c.change(config);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    const int code = instance.createNeuralNetwork(config);
    // An accepted config may still fail at a later stage, so only the validation code 100 is ruled
    // out.
    if (c.message.empty()) {
      EXPECT_NE(code, 100) << c.name << "\n" << log.dump();
    } else {
      EXPECT_EQ(code, 100) << c.name;
      ASSERT_EQ(log.lines().size(), 1u) << c.name << "\n" << log.dump();
      EXPECT_EQ(log.lines()[0].text, buildError(c.message)) << c.name;
      EXPECT_EQ(log.lines()[0].priority, 6) << c.name;
    }
  }
}

// With netspace_type 1, a classic model does not stand in for the missing LLM model file.
TEST_F(CreateNeuralNetwork, LlmConfigNeedsItsModelFileEvenWithClassicModelSet) {
  NolkBuildConfig config = llmConfig(nullptr, nullptr, 1);
  config.model = "model.lite";
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(instance.createNeuralNetwork(config), 100);
  EXPECT_EQ(log.count("llm model file is null"), 1);
}

// Levels outside 0..5 are clamped to the nearest end with a complaint. The version line appears at
// requested levels -1 (clamped to 0) and 2, and not at 3 or 5.
TEST_F(CreateNeuralNetwork, ClampsTheLogLevelAndLogsTheVersion) {
  struct Case {
    int requested;
    int level;
    bool complaint;
    bool version_line;
  };
  const Case cases[] = {
      {7, 5, true, false}, {-1, 0, true, true}, {2, 2, false, true}, {3, 3, false, false}, {5, 5, false, false},
  };
  for (const Case& c : cases) {
    *nolkllm::getLogLevel() = 3;
    NolkBuildConfig config = classicConfig();
    config.log_level = c.requested;
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    // The build's code is ignored; only the level and the log matter here.
    instance.createNeuralNetwork(config);
    EXPECT_EQ(*nolkllm::getLogLevel(), c.level) << c.requested;
    EXPECT_EQ(log.count(buildError("log_level con not greater than 5 or less than 0!")), c.complaint ? 1 : 0)
        << c.requested << "\n" << log.dump();
    EXPECT_EQ(log.count("nolk version: 4.0.0.0"), c.version_line ? 1 : 0) << c.requested << "\n" << log.dump();
  }
}

// Type 2 has no creator. Three lines are logged in call order, from the innermost lookup out to
// createNeuralNetwork, and the result is 101.
TEST_F(CreateNeuralNetwork, UnknownNetSpaceTypeGives101) {
  static const char* weights[] = {"weights.bin"};
  NolkBuildConfig config = llmConfig("model.pb", weights, 1);
  config.netspace_type = 2;
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(instance.createNeuralNetwork(config), 101);
  ASSERT_EQ(log.lines().size(), 3u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "File: inference/core/netspace.cpp, Func: getNolkNetSpaceCreator() --- Do not "
                                 "found this type for netspace creator.");
  EXPECT_EQ(log.lines()[1].text, "File: inference/core/netspace.cpp, Func: create() --- Cannot found creator: 2");
  EXPECT_EQ(log.lines()[2].text, buildError("netspace is nullptr."));
}

// Weights counts of 2, 0 and -3 are refused with 301 before any file is opened, so no read error
// appears.
TEST_F(CreateNeuralNetwork, LlmRoadNeedsExactlyOneWeightsFile) {
  static const char* weights[] = {"a.bin", "b.bin"};
  struct Case {
    int count;
    std::string message;
  };
  for (const Case& c : {Case{2, "do not support multi weights file yet, TO DO..."},
                        Case{0, "llm weights num 0 is invalid"}, Case{-3, "llm weights num -3 is invalid"}}) {
    NolkBuildConfig config = llmConfig("model.pb", weights, c.count);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    EXPECT_EQ(instance.createNeuralNetwork(config), 301) << c.count;
    EXPECT_EQ(log.count(buildError(c.message)), 1) << log.dump();
    // Nothing was read.
    EXPECT_EQ(log.count("Failed to open input file"), 0);
  }
}

// The model is read before the weights, and a missing file of either gives 200 with its path in
// the read error. When both files exist, "model" is no net description, so the build fails at 300.
TEST_F(CreateNeuralNetwork, LlmRoadReadsTheModelThenTheWeights) {
  const std::string model = nolktest::writeScratchFile("llm_model.pb", "model");
  const std::string weights = nolktest::writeScratchFile("llm_weights.bin", "weights");
  const std::string absent = nolktest::scratchDir() + "/absent.bin";
  struct Case {
    const char* name;
    std::string model_file;
    std::string weights_file;
    int code;
    std::string missing;
  };
  const Case cases[] = {
      {"model missing", absent, weights, 200, absent},
      {"weights missing", model, absent, 200, absent},
      // Both read: the net description is what fails next.
      {"both present", model, weights, 300, ""},
  };
  for (const Case& c : cases) {
    const char* weights_files[] = {c.weights_file.c_str()};
    NolkBuildConfig config = llmConfig(c.model_file.c_str(), weights_files, 1);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    EXPECT_EQ(instance.createNeuralNetwork(config), c.code) << c.name;
    if (c.code == 200) {
      EXPECT_EQ(log.count("_readModelFile() ---  Failed to open input file:" + c.missing), 1) << log.dump();
      EXPECT_EQ(log.count(buildError("Create model failed.")), 1) << log.dump();
    } else {
      EXPECT_EQ(log.count(buildError("Create netinfo failed.")), 1) << log.dump();
    }
  }
}

// A null weights path fails the same way as a path that cannot be opened.
TEST_F(CreateNeuralNetwork, LlmRoadWithANullWeightsPathFailsAsAnUnreadableFile) {
  const std::string model = nolktest::writeScratchFile("llm_model_2.pb", "model");
  const char* weights_files[] = {nullptr};
  NolkBuildConfig config = llmConfig(model.c_str(), weights_files, 1);
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(instance.createNeuralNetwork(config), 200);
  EXPECT_EQ(log.count(buildError("Create model failed.")), 1) << log.dump();
}

// The stages are path reading (200), container unwrapping (200) and the lite-model check (201).
// Device 4 on this road fails with 302 rather than falling back as it does on the LLM road.
TEST_F(CreateNeuralNetwork, ClassicRoadStages) {
  const std::string model = nolktest::writeScratchFile("classic.lite", "lite model bytes");
  const std::string absent = nolktest::scratchDir() + "/absent.lite";
  struct Case {
    const char* name;
    std::function<void(NolkBuildConfig&)> change;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"path missing",
       [&](NolkBuildConfig& c) {
         // With model_size 0 the model string is taken as a path, here one that does not exist.
         c.model = absent.c_str();
         c.model_size = 0;
       },
       200, "Create model failed."},
      // A path-given model is read; the classic road does not need the LLM fields.
      {"path read",
       [&](NolkBuildConfig& c) {
         c.model = model.c_str();
         // A model_size of -1 is read as a path as well, and the file's bytes then reach the
         // lite-model check.
         c.model_size = -1;
       },
       201, ""},
      {"plain bytes", [](NolkBuildConfig&) {}, 201, ""},
      {"container too short", [](NolkBuildConfig& c) { c.security_container = true; }, 200, "Create model failed."},
      {"container tampered",
       [](NolkBuildConfig& c) {
         static std::string stored;
         // The string is static so the pointer stored in the config stays valid after the lambda
         // returns. One bit of a byte inside the container is flipped so unwrapping refuses it.
         stored = nolktest::wrapContainer("lite model payload");
         stored[45] ^= 0x10;
         c.model = stored.data();
         c.model_size = static_cast<int>(stored.size());
         c.security_container = true;
       },
       200, "Create model failed."},
      {"container unwrapped",
       [](NolkBuildConfig& c) {
         static const std::string stored = nolktest::wrapContainer("lite model payload");
         c.model = stored.data();
         c.model_size = static_cast<int>(stored.size());
         c.security_container = true;
       },
       201, ""},
      {"dsp", [](NolkBuildConfig& c) { c.device_type = 4; }, 302, "dsp_net create fail."},
  };
  for (const Case& c : cases) {
    NolkBuildConfig config = classicConfig();
    c.change(config);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    EXPECT_EQ(instance.createNeuralNetwork(config), c.code) << c.name;
    // Bytes that reach the lite-model check and are no lite model.
    if (c.code == 201) EXPECT_EQ(log.count("Invalid flatbuffers model, length = "), 1) << c.name << "\n" << log.dump();
    else EXPECT_EQ(log.count(buildError(c.message)), 1) << c.name << "\n" << log.dump();
    // The null-model message appears in no case, since the model is never null here.
    EXPECT_EQ(log.count("Model file is null pointer."), 0) << c.name;
  }
}

// At level 5 nothing is logged, yet validation still returns 100.
TEST_F(CreateNeuralNetwork, CodesDoNotDependOnTheLogLevel) {
  NolkBuildConfig config = classicConfig();
  config.model = nullptr;
  *nolkllm::getLogLevel() = 5;
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(instance.createNeuralNetwork(config), 100);
  EXPECT_TRUE(log.lines().empty());
}

// The model stages leave the record describing the bytes the later stages will parse.
TEST(ReadModel, PathGivenClassicModelBecomesTheBytesRead) {
  // The file holds 10 bytes with a NUL inside, so the recorded length must come from the bytes
  // read, not from a string length.
  const std::string path = nolktest::writeScratchFile("classic_read.lite", std::string("lite\0model", 10));
  std::unique_ptr<nolkllm::NetSpaceObject> net_space(nolkllm::createNetSpace(0));
  nolkllm::BuildRecord record;
  record.model = path.c_str();
  record.model_size = 0;
  // The record's model pointer and size are replaced by the bytes read, and keep_model is set. The
  // file reader holds one record, the buffer of those bytes.
  ASSERT_EQ(nolkllm::readClassicModel(*net_space, record), 0);
  EXPECT_EQ(record.model_size, 10);
  EXPECT_EQ(std::string(static_cast<const char*>(record.model), 10), std::string("lite\0model", 10));
  EXPECT_EQ(record.runtime_config.model_length, 10u);
  EXPECT_TRUE(record.runtime_config.keep_model);
  EXPECT_EQ(net_space->fileReader()->recordCount(), 1u);
}

// Bytes given in memory are used in place: the pointer and size are unchanged, keep_model stays
// false, and the reader holds nothing.
TEST(ReadModel, PlainClassicBytesAreNotKept) {
  static const char kBytes[] = "bytes";
  std::unique_ptr<nolkllm::NetSpaceObject> net_space(nolkllm::createNetSpace(0));
  nolkllm::BuildRecord record;
  record.model = kBytes;
  record.model_size = 5;
  ASSERT_EQ(nolkllm::readClassicModel(*net_space, record), 0);
  EXPECT_EQ(record.model, kBytes);
  EXPECT_EQ(record.model_size, 5);
  EXPECT_FALSE(record.runtime_config.keep_model);
  EXPECT_EQ(net_space->fileReader()->recordCount(), 0u);
}

// The container is unwrapped into a 12-byte payload buffer that the reader keeps, and the record
// now points at it.
TEST(ReadModel, AContainerIsUnwrappedIntoABufferTheReaderKeeps) {
  const std::string payload = std::string("lite\0payload", 12);
  const std::string stored = nolktest::wrapContainer(payload);
  std::unique_ptr<nolkllm::NetSpaceObject> net_space(nolkllm::createNetSpace(0));
  nolkllm::BuildRecord record;
  record.model = stored.data();
  record.model_size = static_cast<int>(stored.size());
  record.security_container = true;
  ASSERT_EQ(nolkllm::readClassicModel(*net_space, record), 0);
  EXPECT_EQ(record.model_size, 12);
  EXPECT_EQ(std::string(static_cast<const char*>(record.model), 12), payload);
  EXPECT_TRUE(record.runtime_config.keep_model);
  EXPECT_EQ(net_space->fileReader()->recordCount(), 1u);
}

// The model (11 bytes) and the weights (3 bytes) get separate lengths in the runtime config.
TEST(ReadModel, LlmModelAndWeightsLengthsAreRecordedSeparately) {
  const std::string model = nolktest::writeScratchFile("llm_read.pb", "description");
  const std::string weights = nolktest::writeScratchFile("llm_read.bin", "wts");
  const char* weights_files[] = {weights.c_str()};
  std::unique_ptr<nolkllm::NetSpaceObject> net_space(nolkllm::createNetSpace(1));
  nolkllm::BuildRecord record;
  record.runtime_config.llm_model_file = model.c_str();
  record.runtime_config.llm_weights_files = weights_files;
  record.runtime_config.llm_weights_num = 1;
  nolkllm::LLMModelFiles files;
  ASSERT_EQ(nolkllm::readLLMModels(*net_space, record, files), 0);
  EXPECT_EQ(std::string(files.model, 11), "description");
  EXPECT_EQ(std::string(files.weights, 3), "wts");
  EXPECT_EQ(record.runtime_config.model_length, 11u);
  EXPECT_EQ(record.runtime_config.weights_length, 3u);
  // The reader keeps both buffers for the net space's life.
  EXPECT_EQ(net_space->fileReader()->recordCount(), 2u);
}

}  // namespace
