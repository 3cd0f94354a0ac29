#include "inference/core/netspace.h"

#include <algorithm>

#include "inference/core/container.h"
#include "inference/core/creator_table.h"
#include "inference/core/intermediate_buffer.h"
#include "inference/core/layer.h"
#include "inference/core/llm/llm_netspace.h"
#include "inference/core/mem_block.h"
#include "inference/core/net.h"
#include "inference/core/startup.h"
#include "base/log/nolk_log.h"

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

namespace {
constexpr int kWholeGraphDevice = 5;

int32_t absCount(const std::vector<int>& dims) {
  int32_t count = 1;
  for (int d : dims) count = static_cast<int32_t>(static_cast<uint32_t>(count) * static_cast<uint32_t>(d));
  return count < 0 ? -count : count;
}
}  // namespace

NetSpace::~NetSpace() {
  if (runtime_ && mem_block_set_ != nullptr && runtime_->isInitialized()) runtime_->releaseMemBlocks(mem_block_set_);
  tensors_.clear();
  layers_.clear();
  runtime_.reset();
  delete mem_block_set_;
  mem_block_set_ = nullptr;
  feature_maps_.clear();
}

// Graph inputs are the first output of each input layer, graph outputs every output of each output
// layer. The ids are positions in the layer list.
bool NetSpace::insertFeatures(const NetInfo& info) {
  for (int k : info.input_ids) {
    if (k < 0 || static_cast<size_t>(k) >= info.layers.size() || info.layers[static_cast<size_t>(k)].outputs.empty()) {
      NOLK_LOGE_F("init", "Input layer %d does not exist or has no output.", k);
      return false;
    }
    FeatureMap* fm = info.layers[static_cast<size_t>(k)].outputs.front();
    if (!inputs_.emplace(fm->name_, fm).second) {
      NOLK_LOGE_F("init", "Insert input feature: %s failed.", fm->name_.c_str());
      return false;
    }
  }
  for (int k : info.output_ids) {
    if (k < 0 || static_cast<size_t>(k) >= info.layers.size()) {
      NOLK_LOGE_F("init", "Output layer %d does not exist.", k);
      return false;
    }
    for (FeatureMap* fm : info.layers[static_cast<size_t>(k)].outputs) {
      if (!outputs_.emplace(fm->name_, fm).second) {
        NOLK_LOGE_F("init", "Insert output feature: %s failed.", fm->name_.c_str());
        return false;
      }
    }
  }
  return true;
}

bool NetSpace::createLayers(const NetInfo& info) {
  for (const LayerInfo& description : info.layers) {
    const bool is_input = std::find(info.input_ids.begin(), info.input_ids.end(), description.id) != info.input_ids.end();
    // On the CPU the runtime fills the data inputs itself; the whole-graph runtime wants every layer.
    if (device_type_ != kWholeGraphDevice && description.type == "DataInput" && is_input) continue;
    auto layer = std::make_shared<Layer>(runtime_.get(), description);
    if (!layer->valid()) {
      layers_.clear();
      NOLK_LOGE_F("init", "Create layer [%s] failed.", description.name.c_str());
      return false;
    }
    layers_.push_back(std::move(layer));
  }
  return true;
}

bool NetSpace::allocBlocks() {
  std::vector<int64_t> bytes = cpuBlockBytes(mem_block_set_);
  if (runtime_->allocMemBlocks(mem_block_set_) != 0) return false;
  allocated_bytes_.swap(bytes);
  return true;
}

bool NetSpace::blocksOutgrown() const { return nolkllm::blocksOutgrown(mem_block_set_, allocated_bytes_); }

bool NetSpace::init(NetInfo& info, BuildRecord& record) {
  tensors_ = info.tensors;
  feature_maps_ = info.feature_maps;
  framework_id_ = record.runtime_config.framework_id;
  device_type_ = static_cast<int>(record.device_type);
  if (!insertFeatures(info)) return false;
  for (const auto& input : inputs_) input_given_.emplace_back(input.second, true);

  _createRuntime(record);
  if (!runtime_ || !runtime_->isInitialized()) return false;
  intermediate_buffer_ = runtime_->intermediateBuffer();
  if (intermediate_buffer_ == nullptr) return false;
  std::vector<int> no_shape;
  if (runtime_->copyBufferToDevice(info.weights_data, info.tensor_data_len, true, nullptr, &no_shape, 0) != 0) {
    return false;
  }
  mem_block_set_ = info.mem_block_set.release();
  if (mem_block_set_ == nullptr) {
    NOLK_LOGE_F("init", "mem_block_set_ is nullptr.");
    return false;
  }
  runtime_->setMemoryOption(info.input_ids.size() > 1, info.input_ids);
  if (!allocBlocks()) return false;

  intermediate_buffer_->startRequestMemory();
  if (!createLayers(info)) return false;
  // One resize pass with the planned shapes, so the first run equals any later run of the same shape.
  for (const auto& layer : layers_) {
    if (layer->resize() != 0) {
      intermediate_buffer_->releaseAllBuffer();
      NOLK_LOGE_F("init", "layer: %s resize failed.", layer->name().c_str());
      return false;
    }
  }
  if (!intermediate_buffer_->finishRequestMemory()) return false;
  if (blocksOutgrown() && !allocBlocks()) return false;
  runtime_->prepare();

  if (!record.runtime_config.keep_model && reader_ != nullptr) {
    reader_->_unmapModelFile();
    delete reader_;
    reader_ = nullptr;
  }
  if (runtime_->isInitialized()) initialized_ = true;
  return true;
}

bool NetSpace::forward() {
  if (!checkInitialized(__func__)) return false;
  if (device_type_ == kWholeGraphDevice) {
    if (inputs_.empty()) {
      NOLK_LOGE("Input feature size = 0.");
      return false;
    }
    if (outputs_.empty()) {
      NOLK_LOGE("Output feature size = 0.");
      return false;
    }
    // A failed graph run is reported, not taken for success.
    return runtime_->forwardGraph(inputs_, outputs_) == 0;
  }
  // Operators have no scratch memory after a failed resize.
  if (!runnable_) {
    NOLK_LOGE("NetSpace cannot run until a resize succeeds.");
    return false;
  }
  for (const auto& input : input_given_) {
    if (!input.second) {
      NOLK_LOGE("input [%s] went with the released memory: set it again before running.",
                input.first->name_.c_str());
      return false;
    }
  }
  runtime_->beginForward();
  for (const auto& layer : layers_) {
    runtime_->beginLayer(layer->name());
    const int result = layer->forward();
    runtime_->endLayer(layer->name());
    if (result != 0) {
      runtime_->endForward();
      return false;
    }
  }
  runtime_->endForward();
  outputs_computed_ = true;
  return true;
}

bool NetSpace::resizeMemBlock(FeatureMap* input, const std::vector<int>& dims, bool realloc) {
  if (!checkInitialized(__func__)) return false;
  if (mem_block_set_ == nullptr || input == nullptr || intermediate_buffer_ == nullptr) {
    NOLK_LOGE("mem_block_set_ %p or intermediate_buffer_ %p or input feature map is nullptr.",
              static_cast<void*>(mem_block_set_), static_cast<void*>(intermediate_buffer_));
    return false;
  }
  // Nothing has changed when saving the state throws: the caller refuses the call as it stands.
  ShapeState before = saveShapes();
  const bool was_runnable = runnable_;
  blocks_allocated_ = false;
  try {
    if (resizeTo(input, dims, realloc)) return true;
  } catch (...) {
    NOLK_LOG_CAUGHT("resizeMemBlock");
  }
  restoreShapes(before, was_runnable);
  return false;
}

bool NetSpace::resizeTo(FeatureMap* input, const std::vector<int>& dims, bool realloc) {
  runnable_ = false;
  if (realloc) {
    recordMemBlockSizes(runtime_.get(), mem_block_set_, device_type_, dims, input->id_);
    intermediate_buffer_->releaseAllBuffer();
    intermediate_buffer_->startRequestMemory();
  }
  if (&input->dims_ != &dims) input->dims_ = dims;
  input->count_ = absCount(dims);
  if (MemBlock* block = input->memBlock()) block->resize(dims, input->data_format_);
  if (!resizeLayers()) return false;
  // A shape that keeps the blocks can still raise an operator's scratch need: plan the scratch again
  // rather than let a forward run past it.
  const bool replan = !realloc && intermediate_buffer_->outgrown();
  if (replan) {
    NOLK_LOGI("Scratch memory outgrown, planning it again.");
    intermediate_buffer_->releaseAllBuffer();
    intermediate_buffer_->startRequestMemory();
    if (!resizeLayers()) return false;
  }
  if ((realloc || replan) && !intermediate_buffer_->finishRequestMemory()) return false;
  // Without reallocation a block must still fit the memory it has; one that grew past it is
  // reallocated rather than written past its end.
  const bool alloc = realloc || (device_type_ == NOLK_ARM_CPU && blocksOutgrown());
  runtime_->alloc_enabled_ = alloc;
  blocks_allocated_ = alloc;
  const bool allocated = alloc ? allocBlocks() : runtime_->allocMemBlocks(mem_block_set_) == 0;
  if (!allocated) {
    NOLK_LOGE_F("resizeMemBlock", "Failed to reallocate memory for layer %d.", input->id_);
    return false;
  }
  runnable_ = true;
  return true;
}

NetSpace::ShapeState NetSpace::saveShapes() const {
  ShapeState state;
  state.maps.reserve(feature_maps_.size());
  for (const auto& fm : feature_maps_) state.maps.push_back({fm->dims_, fm->count_});
  if (mem_block_set_->has(NOLK_ARM_CPU)) {
    for (MemBlock* block : mem_block_set_->find(NOLK_ARM_CPU)) {
      state.blocks.push_back({block->size_, block->resized_, static_cast<CPUMemBlock*>(block)->size_reset_});
    }
  }
  return state;
}

// The shapes go back without asking for memory. If the failed step never came to allocating the blocks,
// they hold what they held: the layers and their scratch are set up again for the old shapes and the net
// runs again if it could before. If it did, the old memory (the host's data and the outputs) may be gone:
// the net lets its memory go and refuses to run until its inputs are set again. Keeping the old memory
// until the new stands would spare that, at twice the peak on every resize that grows the net.
void NetSpace::restoreShapes(ShapeState& before, bool was_runnable) {
  for (size_t i = 0; i < feature_maps_.size() && i < before.maps.size(); ++i) {
    feature_maps_[i]->dims_.swap(before.maps[i].first);
    feature_maps_[i]->count_ = before.maps[i].second;
  }
  if (mem_block_set_->has(NOLK_ARM_CPU)) {
    const std::vector<MemBlock*>& blocks = mem_block_set_->find(NOLK_ARM_CPU);
    for (size_t i = 0; i < blocks.size() && i < before.blocks.size(); ++i) {
      const ShapeState::Block& saved = before.blocks[i];
      blocks[i]->size_ = saved.size;
      blocks[i]->resized_ = saved.resized;
      static_cast<CPUMemBlock*>(blocks[i])->size_reset_ = saved.size_reset;
    }
  }
  runnable_ = false;
  if (blocks_allocated_) {
    releaseMemory();
    return;
  }
  try {
    intermediate_buffer_->releaseAllBuffer();
    intermediate_buffer_->startRequestMemory();
    if (!resizeLayers() || !intermediate_buffer_->finishRequestMemory()) return;
  } catch (...) {
    NOLK_LOG_CAUGHT("resizeMemBlock");
    return;
  }
  runnable_ = was_runnable;
}

// Frees the blocks' memory (asking for none: this runs where none may be left) and marks every input as
// no longer holding the host's data, and the outputs as no longer computed.
void NetSpace::releaseMemory() {
  runtime_->releaseMemBlocks(mem_block_set_);
  runnable_ = false;
  outputs_computed_ = false;
  for (auto& input : input_given_) input.second = false;
}

bool NetSpace::outputsReadable() const {
  if (!outputs_computed_) NOLK_LOGE_F("getOutput", "the outputs went with the released memory: run the net again.");
  return outputs_computed_;
}

void NetSpace::inputGiven(const FeatureMap* input) {
  for (auto& entry : input_given_) {
    if (entry.first == input) entry.second = true;
  }
}

bool NetSpace::resizeLayers() {
  for (const auto& layer : layers_) {
    if (layer->resize() != 0) {
      intermediate_buffer_->releaseAllBuffer();
      NOLK_LOGE_F("resizeMemBlock", "layer: %s resize failed.", layer->name().c_str());
      return false;
    }
  }
  return true;
}

// The plan stays; until a resize allocates again the blocks have no memory to run on.
void NetSpace::releaseFeatureMap() {
  if (!runtime_ || mem_block_set_ == nullptr) return;
  releaseMemory();
}

std::vector<int64_t> cpuBlockBytes(MemBlockSet* set) {
  std::vector<int64_t> bytes;
  if (set == nullptr || !set->has(NOLK_ARM_CPU)) return bytes;
  for (const MemBlock* block : set->find(NOLK_ARM_CPU)) {
    bytes.push_back(static_cast<int64_t>(block->size_) * block->elem_size_);
  }
  return bytes;
}

bool blocksOutgrown(MemBlockSet* set, const std::vector<int64_t>& allocated) {
  if (set == nullptr || !set->has(NOLK_ARM_CPU)) return false;
  const std::vector<MemBlock*> blocks = set->find(NOLK_ARM_CPU);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int64_t bytes = static_cast<int64_t>(blocks[i]->size_) * blocks[i]->elem_size_;
    if (i >= allocated.size() || bytes > allocated[i]) return true;
    // A block also knows the memory it really holds: none after a failed allocation.
    if (static_cast<uint64_t>(bytes) > blocks[i]->held_bytes_) return true;
  }
  return false;
}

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
// Room for the two net-space types the library registers and a few more.
CreatorTable<int, const NetSpaceCreator, 8> net_space_creators;
}  // namespace

bool storeNetSpaceCreator(int type, const NetSpaceCreator* creator) {
  const CreatorInsert result = net_space_creators.insert(type, creator);
  if (result == CreatorInsert::kPresent) NOLK_LOGD("DeviceType has been exist.");
  if (result == CreatorInsert::kFull)
    NOLK_LOGE_F("insertNolkNetSpaceCreator", "Creator table is full, type %d not stored.", type);
  return result == CreatorInsert::kStored;
}

bool insertNolkNetSpaceCreator(int type, const NetSpaceCreator* creator) {
  ensureStartUp();
  return storeNetSpaceCreator(type, creator);
}

const NetSpaceCreator* getNolkNetSpaceCreator(int type) {
  ensureStartUp();
  const NetSpaceCreator* creator = nullptr;
  if (!net_space_creators.find(type, &creator)) NOLK_LOGE("Do not found this type for netspace creator.");
  return creator;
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
