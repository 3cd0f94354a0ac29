/*
 * Implements the base Runtime defaults and the process-wide registry of runtime creators keyed by
 * device type. create(record) looks up the creator for the record's device type and builds a
 * runtime from the record's config. Each registry entry point runs the library start-up
 * registrations first.
 */
#include "inference/core/runtime.h"

#include <cstdlib>

#include "inference/core/container.h"
#include "inference/core/creator_table.h"
#include "inference/core/intermediate_buffer.h"
#include "inference/core/startup.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

Runtime::Runtime() : intermediate_buffer_(new IntermediateBuffer()) {}

// free() on a null table_data_ does nothing, so a runtime that never received a table block is
// still destroyed without error.
Runtime::~Runtime() {
  delete intermediate_buffer_;
  std::free(table_data_);
}

// This is the base LLM operator factory, so a runtime that does not override it yields null for
// every LLM layer.
Operator* Runtime::create(std::vector<FeatureMap*>&, std::vector<FeatureMap*>&, std::vector<Tensor*>&,
                          LayerInfo*, int) {
  return nullptr;
}

// This sets the two values that recordMemBlockSizes reads: divided_alloc_ turns its recording on,
// and kept_block_ids_ lists the blocks whose sizes it records.
void Runtime::setMemoryOption(bool multi, const std::vector<int>& list) {
  divided_alloc_ = multi;
  kept_block_ids_ = list;
}

size_t Runtime::inputBytes(size_t, size_t) const { return 0; }

// With the base inputBytes returning 0, every size passes; if a runtime reports that 64 bytes are
// needed, a 32-byte input gets -4.
int Runtime::checkInputSize(const FeatureMap& input, size_t size, size_t count) const {
  const size_t needed = inputBytes(size, count);
  if (size >= needed) return 0;
  NOLK_LOGE_F("copyBufferToDevice", "input of %zu bytes is shorter than the %zu bytes of feature map [%s].", size,
              needed, input.name_.c_str());
  return -4;
}

namespace {
// Room for every device type.
CreatorTable<NOLKDeviceType, const RuntimeCreator, 8> runtime_creators;
}  // namespace

bool storeRuntimeCreator(NOLKDeviceType type, const RuntimeCreator* creator) {
  const CreatorInsert result = runtime_creators.insert(type, creator);
  if (result == CreatorInsert::kPresent) NOLK_LOGD("DeviceType has been exist.");
  if (result == CreatorInsert::kFull)
    NOLK_LOGE_F("insertNolkRuntimeCreator", "Creator table is full, type %d not stored.", static_cast<int>(type));
  return result == CreatorInsert::kStored;
}

bool insertNolkRuntimeCreator(NOLKDeviceType type, const RuntimeCreator* creator) {
  ensureStartUp();
  return storeRuntimeCreator(type, creator);
}

const RuntimeCreator* getNolkRuntimeCreator(NOLKDeviceType type) {
  ensureStartUp();
  const RuntimeCreator* creator = nullptr;
  if (!runtime_creators.find(type, &creator)) NOLK_LOGE("Do not found this DeviceType.");
  return creator;
}

// Either failure returns null with a log line; NetSpaceObject::_createRuntime then retries once
// with the ARM CPU device type.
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
