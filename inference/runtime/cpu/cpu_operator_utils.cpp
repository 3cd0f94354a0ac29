/*
 * Gives each CPU operator its runtime's settings through a dynamic_cast to CPURuntime, so an
 * operator attached to another runtime, or to none, gets the defaults of 4 threads and no
 * profiling. writeOutputShape checks the element count before it touches the memory block. A
 * refused shape therefore leaves the map's dims_ and count_ as they were.
 */
#include "inference/runtime/cpu/cpu_operator_utils.h"

#include <climits>

#include "base/log/nolk_log.h"

namespace nolkllm {

int operatorThreadCount(const Runtime* runtime) {
  const auto* cpu = dynamic_cast<const CPURuntime*>(runtime);
  return cpu != nullptr ? cpu->num_threads_ : 4;
}

int writeOutputShape(FeatureMap* output, const std::vector<int>& shape, int data_format) {
  const int64_t count = elementCount(shape);
  if (count < 0) {
    NOLK_LOGE_F("resize", "output [%s] would have more than %d elements.", output->name_.c_str(), INT_MAX);
    return -2;
  }
  MemBlock* block = output->memBlock();
  // A failed resize returns before dims_ changes, so the map keeps its old shape. A map without a
  // block gets only the new shape and count.
  if (block != nullptr && !block->resize(shape, data_format)) return -2;
  output->dims_ = shape;
  output->count_ = static_cast<int>(count);
  return 0;
}

void profileStart(Runtime* runtime, const char* key) {
  auto* cpu = dynamic_cast<CPURuntime*>(runtime);
  if (cpu != nullptr && cpu->time_profiling_) cpu->time_profiling_->start(key);
}

void profileStop(Runtime* runtime, const char* key) {
  auto* cpu = dynamic_cast<CPURuntime*>(runtime);
  if (cpu != nullptr && cpu->time_profiling_) cpu->time_profiling_->stop(key);
}

void logUnsupportedType(const char* file, const char* creator_name, int data_type) {
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s do not support %d type yet.", file, "create", creator_name,
           data_type);
}

}  // namespace nolkllm
