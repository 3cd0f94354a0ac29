#include "nolk_instance.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/file/file_reader.h"
#include "base/file/model_container.h"
#include "base/config/build_record.h"
#include "inference/core/container.h"
#include "inference/core/dsp_net.h"
#include "inference/core/llm/llm_net.h"
#include "inference/core/llm/llm_netspace.h"
#include "inference/core/net.h"
#include "inference/core/netspace.h"
#include "inference/core/runtime.h"
#include "base/log/nolk_log.h"
#include "inference/nolk/src/nolk_build.h"

using nolkllm::BuildRecord;
using nolkllm::DspNet;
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
  kForwardFailed = -2,
  kResizeFailed = -11,
  kInputRefused = -4,  // the runtime's code for an input it cannot copy
  kNotSupported = -10,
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

// Anything raised inside an exported call (an allocation that failed, most often) ends that call with
// `code` and the line "<func>: <what>"; the exception never reaches the host. Call only inside a catch.
int refused(const char* func, int code) noexcept {
  NOLK_LOG_CAUGHT(func);
  return code;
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
  // On an arena: a map the parse left half grown when an allocation failed is freed, never walked.
  google::protobuf::Arena arena;
  LLMNolkModel::NetMirn& model = *google::protobuf::Arena::CreateMessage<LLMNolkModel::NetMirn>(&arena);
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
  auto* multi = dynamic_cast<nolkllm::MultiNetSpace*>(&net_space);
  if (multi == nullptr || !multi->init(info, record)) {
    NOLK_LOGE_F(kBuild, "multi netspace init failed.");
    return kNetSpaceInitFailed;
  }
  return kOk;
}

int buildClassic(NetSpaceObject& net_space, BuildRecord& record, std::unique_ptr<DspNet>& dsp_net) {
  if (int code = nolkllm::readClassicModel(net_space, record)) return code;
  if (record.device_type == nolkllm::NOLK_HEXAGON_DSP) {
    dsp_net.reset(nolkllm::createDspNet(record));
    if (!dsp_net) {
      NOLK_LOGE_F(kBuild, "dsp_net create fail.");
      return kDspNetFailed;
    }
    return kOk;
  }
  nolkllm::NetInfo info;
  const int code = nolkllm::createClassicNetInfo(record.model, record.model_size, info, record);
  if (code == kNetInfoFailed) NOLK_LOGE_F(kBuild, "Create netinfo failed.");
  if (code != kOk) return code;
  auto* classic = dynamic_cast<nolkllm::NetSpace*>(&net_space);
  if (classic == nullptr || !classic->init(info, record) || !classic->initialized()) {
    NOLK_LOGE_F(kBuild, "netspace init failed.");
    return kNetSpaceInitFailed;
  }
  return kOk;
}

}  // namespace

NolkLLMInstance::~NolkLLMInstance() {
  delete net_space_;
  net_space_ = nullptr;
  delete dsp_net_;
  dsp_net_ = nullptr;
}

const char* NolkLLMInstance::getNolkVersion() { return kNolkVersion; }

int NolkLLMInstance::createNeuralNetwork(NolkBuildConfig& config) try {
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
  std::unique_ptr<DspNet> dsp_net;
  const int code =
      config.netspace_type != 0 ? buildLLM(*net_space, record) : buildClassic(*net_space, record, dsp_net);
  if (code != kOk) return code;
  // The previous graph goes only once the new one stands; a DSP net replaces the net space.
  delete net_space_;
  delete dsp_net_;
  dsp_net_ = dsp_net.release();
  net_space_ = dsp_net_ != nullptr ? nullptr : net_space.release();
  return kOk;
} catch (...) {
  return refused(kBuild, kNetSpaceInitFailed);
}

// Running the graph. The DSP net, when the instance has one, takes each call after the argument checks.

int NolkLLMInstance::setInput(const char* name, const void* data, int n, int c, int h, int w, int data_size) try {
  if (name == nullptr) {
    NOLK_LOGE("name is null pointer.");
    return kInvalidArgument;
  }
  if (data == nullptr) {
    NOLK_LOGE("Input data is null pointer.");
    return kInvalidArgument;
  }
  const int64_t count = nolkllm::elementCount({n, c, h, w});
  // No size may be negative: two negative sizes would pass the count.
  const bool negative = n < 0 || c < 0 || h < 0 || w < 0;
  if (data_size < 1 || count < 0 || negative || (data_size != count && data_size != 4 * count)) {
    NOLK_LOGE("set input nchw and data_size parameter is invalid!");
    return kInvalidArgument;
  }
  if (dsp_net_ != nullptr) return dsp_net_->setInput(name, data, n, c, h, w, data_size);
  if (net_space_ == nullptr) {
    NOLK_LOGE("netspace is nullptr.");
    return kNoNetSpace;
  }
  nolkllm::FeatureMap* fm = net_space_->getInputTensor(name);
  if (fm == nullptr) return kNoNetSpace;
  nolkllm::Runtime* runtime = net_space_->runtime().get();
  if (runtime == nullptr) {
    NOLK_LOGE("runtime is nullptr.");
    return kNoNetSpace;
  }
  // Data too short for the layout is refused before the net takes the new shape.
  if (const int refused = runtime->checkInputSize(*fm, static_cast<size_t>(data_size), static_cast<size_t>(count))) {
    NOLK_LOGE("NOLK set input failed.");
    return refused;
  }
  std::vector<int> shape{n, c, h, w};
  const bool same_shape = fm->dims_.size() == 4 && std::abs(fm->dims_[0]) == n && fm->dims_[1] == c &&
                          fm->dims_[2] == h && fm->dims_[3] == w;
  if (!same_shape || realloc_pending_ != 0) {
    const bool realloc = realloc_pending_ != 0 || count > nolkllm::elementCount(fm->dims_);
    if (!net_space_->resizeMemBlock(fm, shape, realloc)) {
      // The net may have let its memory go: the next input lays it out again, as after a release.
      realloc_pending_ = 1;
      NOLK_LOGE("NOLK resize memory failed.");
      return kResizeFailed;
    }
    realloc_pending_ = 0;
  }
  const int ret = runtime->copyBufferToDevice(data, static_cast<size_t>(data_size), false, fm, &shape, 0);
  if (ret != 0) {
    NOLK_LOGE("NOLK set input failed.");
    return ret;
  }
  net_space_->inputGiven(fm);
  return ret;
} catch (...) {
  return refused("setInput", kResizeFailed);
}

// One LLM step: the input always gets its memory laid out again for the step's shape.
int NolkLLMInstance::setInput(const char* name, const void* data, int* shape, int ndims, int data_size, int step_a,
                              int step_b, bool step_c, bool step_d, int n_past) try {
  if (name == nullptr) {
    NOLK_LOGE("name is null pointer.");
    return kInvalidArgument;
  }
  if (data == nullptr) {
    NOLK_LOGE("Input data is null pointer.");
    return kInvalidArgument;
  }
  // The sizes are read only where they exist, and a count beyond an int is refused.
  std::vector<int> dims;
  if (ndims > 0 && shape != nullptr) dims.assign(shape, shape + ndims);
  const int64_t count = nolkllm::elementCount(dims);
  // No size may be negative, as in the four-size form: two negative sizes would pass the count.
  const bool negative = std::any_of(dims.begin(), dims.end(), [](int d) { return d < 0; });
  if (ndims < 0 || (ndims > 0 && shape == nullptr) || data_size < 1 || count < 0 || negative ||
      (data_size != count && data_size != 4 * count)) {
    NOLK_LOGE("set input nchw and data_size parameter is invalid!");
    return kInvalidArgument;
  }
  if (net_space_ == nullptr) {
    NOLK_LOGE("netspace is nullptr.");
    return kNoNetSpace;
  }
  // The decoder reads its token count from the second size: one size alone gives it none.
  if (ndims == 1 && dynamic_cast<nolkllm::MultiNetSpace*>(net_space_) != nullptr) {
    NOLK_LOGE("set input nchw and data_size parameter is invalid!");
    return kInvalidArgument;
  }
  nolkllm::Runtime* runtime = net_space_->runtime().get();
  if (runtime == nullptr) {
    NOLK_LOGE("runtime is nullptr.");
    return kNoNetSpace;
  }
  // Everything that can refuse the step without sizing the net is checked before the net changes.
  nolkllm::FeatureMap* fm = net_space_->getInputTensor(name);
  if (fm == nullptr) return kNoNetSpace;
  // Token ids and floats alike take 4 bytes an element on this road; fewer could not be copied.
  if (data_size != 4 * count) {
    NOLK_LOGE("input of %d bytes for %lld elements: an LLM input takes 4 bytes an element.", data_size,
              static_cast<long long>(count));
    NOLK_LOGE("NOLK set input failed.");
    return kInputRefused;
  }
  // A refused resize puts these back itself.
  runtime->step_value0_ = step_a;
  runtime->step_value1_ = step_b;
  runtime->step_flag0_ = step_c;
  runtime->step_value2_ = 0;
  runtime->step_flag1_ = step_d;
  runtime->n_past_ = n_past;
  if (!net_space_->resizeMemBlock(fm, dims, true)) {
    // A classic net may have let its memory go: its next four-size input lays it out again.
    realloc_pending_ = 1;
    NOLK_LOGE("NOLK resize memory failed.");
    return kResizeFailed;
  }
  const int ret = runtime->copyBufferToDevice(data, static_cast<size_t>(data_size), false, fm, &dims, 0);
  if (ret != 0) {
    NOLK_LOGE("NOLK set input failed.");
    return ret;
  }
  net_space_->inputGiven(fm);
  return ret;
} catch (...) {
  return refused("setInput", kResizeFailed);
}

void NolkLLMInstance::releaseFeatureMap() {
  if (net_space_ == nullptr) {
    NOLK_LOGE("netspace is null.");
    return;
  }
  realloc_pending_ = 1;
  try {
    net_space_->releaseFeatureMap();
  } catch (...) {
    NOLK_LOG_CAUGHT(__func__);
  }
}

int NolkLLMInstance::getOutput(const char* name, void* out, int offset, int length) try {
  if (offset < 0 || length <= 0) {
    NOLK_LOGE("param error: offset = %d, length = %d.", offset, length);
    return kInvalidArgument;
  }
  if (name == nullptr) {
    NOLK_LOGE("name is null pointer.");
    return kInvalidArgument;
  }
  if (out == nullptr) {
    NOLK_LOGE("Output data is null pointer.");
    return kInvalidArgument;
  }
  if (dsp_net_ != nullptr) return dsp_net_->getOutput(name, out, offset, length);
  if (net_space_ == nullptr) {
    NOLK_LOGE("netspace is nullptr.");
    return kNoNetSpace;
  }
  nolkllm::FeatureMap* fm = net_space_->getOutputTensor(name);
  if (fm == nullptr) return kNoNetSpace;
  // The slice must lie inside the output.
  const int64_t count = nolkllm::elementCount(fm->dims_);
  if (count < 0 || static_cast<int64_t>(offset) + length > count) {
    NOLK_LOGE("param error: offset = %d, length = %d.", offset, length);
    return kInvalidArgument;
  }
  nolkllm::Runtime* runtime = net_space_->runtime().get();
  if (runtime == nullptr) {
    NOLK_LOGE("runtime is nullptr.");
    return kNoNetSpace;
  }
  if (!net_space_->outputsReadable()) return kInputRefused;
  const int ret = runtime->copyBufferToHost(fm, out, 0, offset, length);
  if (ret != 0) NOLK_LOGE("NOLK get output failed.");
  return ret;
} catch (...) {
  return refused("getOutput", kInputRefused);
}

int NolkLLMInstance::getTensor(const char*, void*) { return kNotSupported; }

int NolkLLMInstance::reservedNetSetting(int, int, void*, long) { return kNotSupported; }

int NolkLLMInstance::getOutput(const char* name, void* out) try {
  if (name == nullptr) {
    NOLK_LOGE("name is null pointer.");
    return kInvalidArgument;
  }
  if (out == nullptr) {
    NOLK_LOGE("Output data is null pointer.");
    return kInvalidArgument;
  }
  if (dsp_net_ != nullptr) return dsp_net_->getOutput(name, out);
  if (net_space_ == nullptr) {
    NOLK_LOGE("netspace is nullptr.");
    return kNoNetSpace;
  }
  nolkllm::FeatureMap* fm = net_space_->getOutputTensor(name);
  if (fm == nullptr) return kNoNetSpace;
  nolkllm::Runtime* runtime = net_space_->runtime().get();
  if (runtime == nullptr) {
    NOLK_LOGE("runtime is nullptr.");
    return kNoNetSpace;
  }
  if (!net_space_->outputsReadable()) return kInputRefused;
  const int ret = runtime->copyBufferToHost(fm, out, 0, 0, 0);
  if (ret != 0) NOLK_LOGE("NOLK get output failed.");
  return ret;
} catch (...) {
  return refused("getOutput", kInputRefused);
}

namespace {

int readShape(const nolkllm::FeatureMap* fm, int& n, int& c, int& h, int& w) {
  // Dims a feature map does not have count as 1.
  auto dim = [fm](size_t i) { return i < fm->dims_.size() ? fm->dims_[i] : 1; };
  n = std::abs(dim(0));
  c = dim(1);
  h = dim(2);
  w = dim(3);
  // Dims past the fourth count into w, so that n·c·h·w is what getOutput writes (an LLM tensor may
  // have more than four).
  if (fm->dims_.size() > 4) {
    w = static_cast<int>(nolkllm::elementCount(std::vector<int>(fm->dims_.begin() + 3, fm->dims_.end())));
  }
  return kOk;
}

}  // namespace

namespace {

// Shape of a named graph input or output of whichever net the instance holds; `func` names the calling
// operation in the log lines.
int lookupShape(const char* func, nolkllm::DspNet* dsp_net, nolkllm::NetSpaceObject* net_space, const char* name,
                bool input, int& n, int& c, int& h, int& w) {
  if (name == nullptr) {
    NOLK_LOGE_F(func, "tensor_name is null pointer.");
    return kInvalidArgument;
  }
  const nolkllm::FeatureMap* fm = nullptr;
  if (dsp_net != nullptr) {
    fm = input ? dsp_net->getInputTensor(name) : dsp_net->getOutputTensor(name);
  } else if (net_space == nullptr) {
    NOLK_LOGE_F(func, "netspace %p is nullptr .", static_cast<void*>(net_space));
    return kInvalidArgument;
  } else {
    fm = input ? net_space->getInputTensor(name) : net_space->getOutputTensor(name);
  }
  if (fm == nullptr) {
    if (input) {
      NOLK_LOGE_F(func, "Cannot find input tensor.");
    } else {
      NOLK_LOGE_F(func, "Cannot find output tensor.");
    }
    return kNoNetSpace;
  }
  return readShape(fm, n, c, h, w);
}

}  // namespace

int NolkLLMInstance::getOutputShape(const char* name, int& n, int& c, int& h, int& w) try {
  return lookupShape(__func__, dsp_net_, net_space_, name, false, n, c, h, w);
} catch (...) {
  return refused("getOutputShape", kNoNetSpace);
}

int NolkLLMInstance::getInputShape(const char* name, int& n, int& c, int& h, int& w) try {
  return lookupShape(__func__, dsp_net_, net_space_, name, true, n, c, h, w);
} catch (...) {
  return refused("getInputShape", kNoNetSpace);
}

int NolkLLMInstance::forward() try {
  if (dsp_net_ != nullptr) return dsp_net_->forward();
  if (net_space_ == nullptr) {
    NOLK_LOGE("netspace is nullptr.");
    return kNoNetSpace;
  }
  return net_space_->forward() ? kOk : kForwardFailed;
} catch (...) {
  return refused("forward", kForwardFailed);
}
