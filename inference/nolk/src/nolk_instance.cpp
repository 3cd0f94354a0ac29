#include "nolk_instance.h"

#include <climits>
#include <memory>

#include "base/file/file_reader.h"
#include "base/file/model_container.h"
#include "inference/core/build_record.h"
#include "inference/core/llm/llm_net.h"
#include "inference/core/net.h"
#include "inference/core/netspace.h"
#include "inference/core/nolk_log.h"
#include "inference/nolk/src/nolk_build.h"

using nolkllm::BuildRecord;
using nolkllm::NetSpaceObject;
using nolkllm::NolkBuildConfig;

namespace {

const char kNolkVersion[] = "4.0.0.0";
const char kBuild[] = "createNeuralNetwork";

enum BuildCode {
  kOk = 0,
  kInvalidArgument = 100,
  kNoNetSpace = 101,
  kModelFileFailed = 200,
  kNetInfoFailed = 300,
  kNetSpaceInitFailed = 301,
  kDspNetFailed = 302,
};

int validate(const NolkBuildConfig& config) {
  if (config.netspace_type == 0 && config.model == nullptr) {
    NOLK_LOGE_F(kBuild, "model file is null");
    return kInvalidArgument;
  }
  if (config.netspace_type != 0 && (config.llm_model_file == nullptr || config.llm_weights_files == nullptr)) {
    NOLK_LOGE_F(kBuild, "llm model file is null");
    return kInvalidArgument;
  }
  if (config.device_type >= 7) {
    NOLK_LOGE_F(kBuild, "runtime is not supported. runtime:%d", static_cast<int>(config.device_type));
    return kInvalidArgument;
  }
  if (static_cast<unsigned>(config.opencl_priority) > 2u) {
    NOLK_LOGE_F(kBuild, "OpenCL prior is wrong. prior:%d", config.opencl_priority);
    return kInvalidArgument;
  }
  if (static_cast<unsigned>(config.power_mode) + 1u > 3u) {
    NOLK_LOGE_F(kBuild, "Power level is wrong. perflevel:%d", config.power_mode);
    return kInvalidArgument;
  }
  return kOk;
}

// The level is clamped into 0..5; the complaint is gated by the level in force before.
void setLogLevel(BuildRecord& record) {
  int level = record.log_level;
  if (level < 0 || level > 5) {
    NOLK_LOGE_F(kBuild, "log_level con not greater than 5 or less than 0!");
    level = level > 5 ? 5 : 0;
  }
  *nolkllm::getLogLevel() = level;
  record.log_level = level;
  NOLK_LOGI("nolk version: %s", kNolkVersion);
}

}  // namespace

namespace nolkllm {

int readLLMModels(NetSpaceObject& net_space, BuildRecord& record, LLMModelFiles& files) {
  RuntimeConfig& rc = record.runtime_config;
  if (rc.llm_weights_num > 1) {
    NOLK_LOGE_F(kBuild, "do not support multi weights file yet, TO DO...");
    return kNetSpaceInitFailed;
  }
  // Without a weights file the net would have no weights at all.
  if (rc.llm_weights_num < 1) {
    NOLK_LOGE_F(kBuild, "llm weights num %d is invalid", rc.llm_weights_num);
    return kNetSpaceInitFailed;
  }
  ModelFileReader& reader = *net_space.fileReader();
  const char* model = reader._readModelFile(rc.llm_model_file, record);
  const uint64_t model_length = rc.model_length;
  const char* weights = model == nullptr ? nullptr : reader._readModelFile(rc.llm_weights_files[0], record);
  if (weights == nullptr) {
    NOLK_LOGE_F(kBuild, "Create model failed.");
    return kModelFileFailed;
  }
  rc.weights_length = rc.model_length;
  rc.model_length = model_length;
  files.model = model;
  files.weights = weights;
  return kOk;
}

int createLLMNetInfo(const LLMModelFiles& files, NetInfo& info, BuildRecord& record) {
  const RuntimeConfig& rc = record.runtime_config;
  LLMNolkModel::NetMirn model;
  bool described = createMultiNetInfo(files.model, rc.model_length, model, info, record);
  if (described) {
    getUsableDevice(record);
    described = loadLLMWeights(reinterpret_cast<const uint8_t*>(files.weights), rc.weights_length, info) &&
                planLLMMemory(model, info, record) && createSubGraphs(model, info, record) == 0;
  }
  if (!described) {
    NOLK_LOGE_F(kBuild, "Create netinfo failed.");
    return kNetInfoFailed;
  }
  info.layers_built = true;
  return kOk;
}

int readClassicModel(NetSpaceObject& net_space, BuildRecord& record) {
  RuntimeConfig& rc = record.runtime_config;
  if (record.model_size <= 0) {
    const char* path = static_cast<const char*>(record.model);
    const char* model = net_space.fileReader()->_readModelFile(path, record);
    // The model size is an int: a longer file cannot be described.
    if (model == nullptr || rc.model_length > static_cast<uint64_t>(INT_MAX)) {
      NOLK_LOGE_F(kBuild, "Create model failed.");
      return kModelFileFailed;
    }
    // From here on the model is the bytes read, not the path.
    record.model = model;
    record.model_size = static_cast<int>(rc.model_length);
    return kOk;
  }
  if (!record.security_container) {
    rc.keep_model = false;
    return kOk;
  }
  size_t payload_size = 0;
  std::unique_ptr<char[]> payload =
      container::shift(static_cast<const char*>(record.model), static_cast<size_t>(record.model_size), &payload_size);
  if (!payload) {
    NOLK_LOGE_F(kBuild, "Create model failed.");
    return kModelFileFailed;
  }
  // The payload becomes the model; the reader frees it with the other model buffers.
  record.model = net_space.fileReader()->keepBuffer(std::move(payload), payload_size);
  record.model_size = static_cast<int>(payload_size);
  return kOk;
}

}  // namespace nolkllm

namespace {

int buildLLM(NetSpaceObject& net_space, BuildRecord& record) {
  nolkllm::LLMModelFiles files;
  if (int code = nolkllm::readLLMModels(net_space, record, files)) return code;
  nolkllm::NetInfo info;
  if (int code = nolkllm::createLLMNetInfo(files, info, record)) return code;
  // Initialising the multi-graph net space from the description is not part of this build.
  NOLK_LOGE_F(kBuild, "multi netspace init failed.");
  return kNetSpaceInitFailed;
}

int buildClassic(NetSpaceObject& net_space, BuildRecord& record) {
  if (int code = nolkllm::readClassicModel(net_space, record)) return code;
  if (record.device_type == nolkllm::NOLK_HEXAGON_DSP) {
    // The Hexagon DSP net is not part of this build.
    NOLK_LOGE_F(kBuild, "dsp_net create fail.");
    return kDspNetFailed;
  }
  // The classic net description is built from the verified lite model, which this build cannot read yet.
  NOLK_LOGE_F(kBuild, "Create netinfo failed.");
  return kNetInfoFailed;
}

}  // namespace

NolkLLMInstance::~NolkLLMInstance() {
  delete net_space_;
  net_space_ = nullptr;
}

const char* NolkLLMInstance::getNolkVersion() { return kNolkVersion; }

int NolkLLMInstance::createNeuralNetwork(NolkBuildConfig& config) {
  BuildRecord record = nolkllm::makeBuildRecord(config);
  if (int code = validate(config)) return code;
  setLogLevel(record);
  if (record.device_type != nolkllm::NOLK_ARM_CPU) record.runtime_config.keep_model = false;

  std::unique_ptr<NetSpaceObject> net_space(nolkllm::createNetSpace(config.netspace_type));
  if (!net_space) {
    NOLK_LOGE("netspace is nullptr.");
    return kNoNetSpace;
  }
  if (net_space->fileReader() == nullptr) {
    NOLK_LOGE("file reader is nullptr.");
    return kNoNetSpace;
  }
  const int code = config.netspace_type != 0 ? buildLLM(*net_space, record) : buildClassic(*net_space, record);
  if (code != kOk) return code;
  // The previous graph goes only once the new one stands.
  delete net_space_;
  net_space_ = net_space.release();
  return kOk;
}
