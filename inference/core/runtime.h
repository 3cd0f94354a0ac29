// The device runtime interface and the process-wide registry of runtime creators by device type.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/config/build_record.h"
#include "inference/core/kv_cache_registry.h"
#include "nolk_export.h"

namespace nolkllm {

class FeatureMap;
class Tensor;
class LayerInfo;
class MemBlockSet;
class Operator;
class IntermediateBuffer;

using FeatureMapByName = std::map<std::string, FeatureMap*>;

// A device runtime: owns its intermediate buffer and the fp16 table block handed over by the LLM build;
// the operators copy the net-wide settings below.
class NOLK_EXPORT Runtime {
 public:
  Runtime();
  virtual ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  virtual void prepare() = 0;
  virtual void beginForward() = 0;
  virtual void endForward() = 0;
  // Around each layer's forward on the layer-by-layer road: a runtime with a profiler times it by name.
  virtual void beginLayer(const std::string& /*name*/) {}
  virtual void endLayer(const std::string& /*name*/) {}
  virtual int forwardGraph(FeatureMapByName& inputs, FeatureMapByName& outputs) = 0;
  virtual int copyBufferToDevice(const void* data, size_t size, bool weights, FeatureMap* destination,
                                 std::vector<int>* shape, int reserved) = 0;
  virtual int copyBufferToHost(FeatureMap* source, void* destination, int reserved, int offset,
                               int length) = 0;
  virtual int allocMemBlocks(MemBlockSet* set) = 0;
  virtual int releaseMemBlocks(MemBlockSet* set) = 0;
  // Classic operator of a lite-model layer.
  virtual Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, LayerInfo* info) = 0;
  // LLM operator; a runtime without LLM operators has none.
  virtual Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, LayerInfo* info, int op_type);
  virtual bool isInitialized() = 0;
  virtual void setMemoryOption(bool multi, const std::vector<int>& list);
  // Bytes of host data the copy of `size` bytes into an input of `count` elements reads; 0 when it
  // reads none (or the runtime does not say).
  virtual size_t inputBytes(size_t size, size_t count) const;
  // 0, or -4 with its log line when `size` bytes are too few for an input of `count` elements; a host
  // call checks it before it changes anything, and the copy checks it again.
  int checkInputSize(const FeatureMap& input, size_t size, size_t count) const;

  IntermediateBuffer* intermediateBuffer() const { return intermediate_buffer_; }

  int data_format_ = 0;
  int data_type_ = 0;
  int llm_compute_type_ = 0;
  int framework_id_ = -1;
  int quant_type_ = 0;
  bool initialized_ = false;
  bool neon_dotprod_ = false;
  bool divided_alloc_ = false;
  bool alloc_enabled_ = true;
  int resized_layer_id_ = -1;
  IntermediateBuffer* intermediate_buffer_;  // owned
  std::vector<int> kept_block_ids_;
  std::map<int, int> recorded_memblock_sizes;
  // Per-step values the LLM setInput writes before each step.
  int step_value0_ = 0;
  int step_value1_ = 0;
  bool step_flag0_ = false;
  int step_value2_ = 0;
  bool step_flag1_ = false;
  int n_past_ = 0;
  int max_sqlen_ = 0;
  void* table_data_ = nullptr;  // owned, freed with free()
  const void* table_f16_to_f32_ = nullptr;
  const void* table_gelu_f16_ = nullptr;
  const void* table_silu_f16_ = nullptr;
  const void* table_exp_f16_ = nullptr;
  // The net's KV cache buffers, which its batched matmuls read through the address a cache hands on.
  KVCacheRegistry kv_caches_;
};

class NOLK_EXPORT RuntimeCreator {
 public:
  virtual ~RuntimeCreator() = default;
  // A new, initialised runtime, or null.
  virtual Runtime* create(const RuntimeConfig& config) const = 0;
};

// First registration of a device type wins; the registry never frees its creators. It has room for 8
// device types: one beyond them is refused with an error line. Both make the library's start-up
// registrations first when they are not made yet (see startup.h).
NOLK_EXPORT bool insertNolkRuntimeCreator(NOLKDeviceType type, const RuntimeCreator* creator);
NOLK_EXPORT const RuntimeCreator* getNolkRuntimeCreator(NOLKDeviceType type);
// The insert itself, for the start-up registrations.
bool storeRuntimeCreator(NOLKDeviceType type, const RuntimeCreator* creator);

// A runtime for the record's device type through its registered creator; the caller owns it.
Runtime* create(BuildRecord& record);

}  // namespace nolkllm
