#include "inference/core/runtime.h"

#include <cstdlib>
#include <mutex>

#include "inference/core/container.h"
#include "inference/core/intermediate_buffer.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

Runtime::Runtime() : intermediate_buffer_(new IntermediateBuffer()) {}

Runtime::~Runtime() {
  delete intermediate_buffer_;
  std::free(table_data_);
}

Operator* Runtime::create(std::vector<FeatureMap*>&, std::vector<FeatureMap*>&, std::vector<Tensor*>&,
                          LayerInfo*, int) {
  return nullptr;
}

void Runtime::setMemoryOption(bool multi, const std::vector<int>& list) {
  divided_alloc_ = multi;
  kept_block_ids_ = list;
}

size_t Runtime::inputBytes(size_t, size_t) const { return 0; }

int Runtime::checkInputSize(const FeatureMap& input, size_t size, size_t count) const {
  const size_t needed = inputBytes(size, count);
  if (size >= needed) return 0;
  NOLK_LOGE_F("copyBufferToDevice", "input of %zu bytes is shorter than the %zu bytes of feature map [%s].", size,
              needed, input.name_.c_str());
  return -4;
}

namespace {
using RuntimeCreatorMap = std::map<NOLKDeviceType, const RuntimeCreator*>;

// Created once, on first use, and kept for the life of the process.
RuntimeCreatorMap& runtimeCreators() {
  static std::once_flag once;
  static RuntimeCreatorMap* creators = nullptr;
  std::call_once(once, [] { creators = new RuntimeCreatorMap(); });
  return *creators;
}
}  // namespace

bool insertNolkRuntimeCreator(NOLKDeviceType type, const RuntimeCreator* creator) {
  if (!runtimeCreators().emplace(type, creator).second) {
    NOLK_LOGD("DeviceType has been exist.");
    return false;
  }
  return true;
}

const RuntimeCreator* getNolkRuntimeCreator(NOLKDeviceType type) {
  auto& creators = runtimeCreators();
  auto it = creators.find(type);
  if (it == creators.end()) {
    NOLK_LOGE("Do not found this DeviceType.");
    return nullptr;
  }
  return it->second;
}

Runtime* create(BuildRecord& record) {
  const RuntimeCreator* creator = getNolkRuntimeCreator(static_cast<NOLKDeviceType>(record.device_type));
  if (creator == nullptr) {
    NOLK_LOGE("Cannot found creator: %d", static_cast<int>(record.device_type));
    return nullptr;
  }
  Runtime* runtime = creator->create(record.runtime_config);
  if (runtime == nullptr) {
    NOLK_LOGE("Create Runtime failed.");
    return nullptr;
  }
  return runtime;
}

}  // namespace nolkllm
