#include "inference/core/netspace.h"

#include <mutex>

#include "inference/core/container.h"
#include "inference/core/llm/llm_netspace.h"
#include "inference/core/mem_block.h"
#include "inference/core/nolk_log.h"

namespace nolkllm {

NetSpaceObject::NetSpaceObject() : reader_(new ModelFileReader()) {}

NetSpaceObject::~NetSpaceObject() {
  NOLK_LOGD("release netspace object.");
  if (reader_ != nullptr) {
    reader_->_unmapModelFile();
    delete reader_;
    reader_ = nullptr;
  }
}

bool NetSpaceObject::checkInitialized(const char* func) const {
  if (!initialized_) NOLK_LOGE_F(func, "NetSpace invalid!");
  return initialized_;
}

FeatureMap* NetSpaceObject::findFeature(bool input, const char* name, const char* func) const {
  if (!checkInitialized(func)) return nullptr;
  const auto& features = input ? inputs_ : outputs_;
  if (features.empty()) {
    if (input) NOLK_LOGE_F(func, "Input feature size = 0.");
    else NOLK_LOGE_F(func, "Output feature size = 0.");
    return nullptr;
  }
  auto it = features.find(name == nullptr ? std::string() : std::string(name));
  if (it != features.end()) return it->second;
  if (input) NOLK_LOGE_F(func, "Cannot found input: [%s] in graph", name == nullptr ? "" : name);
  else NOLK_LOGE_F(func, "Cannot found output: [%s] in graph", name == nullptr ? "" : name);
  return nullptr;
}

FeatureMap* NetSpaceObject::getInputTensor(const char* name) { return findFeature(true, name, __func__); }

FeatureMap* NetSpaceObject::getOutputTensor(const char* name) { return findFeature(false, name, __func__); }

void NetSpaceObject::_createRuntime(BuildRecord& record) {
  Runtime* runtime = create(record);
  if (runtime == nullptr && record.device_type != NOLK_ARM_CPU) {
    NOLK_LOGE("Create runtime failed, use NOLK_ARM_CPU instead.");
    record.device_type = NOLK_ARM_CPU;
    runtime = create(record);
    if (runtime == nullptr) NOLK_LOGE("Create CPU runtime failed, init failed.");
  }
  runtime_.reset(runtime);
}

// Nothing runs before init has built the graph.
bool NetSpace::forward() {
  checkInitialized(__func__);
  return false;
}

bool NetSpace::resizeMemBlock(FeatureMap*, const std::vector<int>&, bool) {
  checkInitialized(__func__);
  return false;
}

void NetSpace::releaseFeatureMap() {}

void recordMemBlockSizes(Runtime* runtime, MemBlockSet* set, int device_type, const std::vector<int>& dims,
                         int layer_id) {
  if (runtime == nullptr || set == nullptr || !runtime->divided_alloc_) return;
  const int64_t count = elementCount(dims);
  runtime->resized_layer_id_ = layer_id;
  for (int id : runtime->kept_block_ids_) {
    MemBlock* block = set->find(static_cast<NOLKDeviceType>(device_type), id);
    if (block == nullptr) return;
    runtime->recorded_memblock_sizes[id] = id == layer_id ? static_cast<int>(count) : block->size_;
  }
}

NetSpaceObject* NetSpaceCreator::create() const { return new NetSpace(); }

NetSpaceObject* MultiNetSpaceCreator::create() const { return new MultiNetSpace(); }

namespace {
using NetSpaceCreatorMap = std::map<int, const NetSpaceCreator*>;

// Created once, on first use, and kept for the life of the process.
NetSpaceCreatorMap& netSpaceCreators() {
  static std::once_flag once;
  static NetSpaceCreatorMap* creators = nullptr;
  std::call_once(once, [] { creators = new NetSpaceCreatorMap(); });
  return *creators;
}
}  // namespace

bool insertNolkNetSpaceCreator(int type, const NetSpaceCreator* creator) {
  if (!netSpaceCreators().emplace(type, creator).second) {
    NOLK_LOGD("DeviceType has been exist.");
    return false;
  }
  return true;
}

const NetSpaceCreator* getNolkNetSpaceCreator(int type) {
  auto& creators = netSpaceCreators();
  auto it = creators.find(type);
  if (it == creators.end()) {
    NOLK_LOGE("Do not found this type for netspace creator.");
    return nullptr;
  }
  return it->second;
}

NetSpaceObject* createNetSpace(int type) {
  const NetSpaceCreator* creator = getNolkNetSpaceCreator(type);
  if (creator == nullptr) {
    NOLK_LOGE_F("create", "Cannot found creator: %d", type);
    return nullptr;
  }
  NetSpaceObject* net_space = creator->create();
  if (net_space == nullptr) NOLK_LOGE_F("create", "Create netspace failed.");
  return net_space;
}

}  // namespace nolkllm
