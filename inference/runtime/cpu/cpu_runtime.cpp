#include "inference/runtime/cpu/cpu_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "inference/core/nolk_log.h"

namespace nolkllm {

int global_cpu_count = -1;

int checkCPUCount(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    NOLK_LOGE("Unable to open /proc/cpuinfo, check failed!");
    return -1;
  }
  // A line longer than the buffer arrives in pieces; each piece is judged on its own.
  char line[1024];
  int count = 0;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    if (std::strncmp(line, "processor", 9) == 0) ++count;
  }
  std::fclose(file);
  return count == 0 ? -1 : count;
}

// The operations below belong to the CPU runtime's memory and operator services, which are not part of
// this build yet: they refuse, so a net cannot run on a half-made runtime.
int CPURuntime::copyBufferToDevice(const void*, size_t, bool, FeatureMap*, std::vector<int>*, int) { return -4; }

int CPURuntime::copyBufferToHost(FeatureMap*, void*, int, int, int) { return -4; }

int CPURuntime::allocMemBlocks(MemBlockSet*) { return -4; }

int CPURuntime::releaseMemBlocks(MemBlockSet*) { return -4; }

Operator* CPURuntime::create(std::vector<FeatureMap*>&, std::vector<FeatureMap*>&, std::vector<Tensor*>&,
                             LayerInfo*) {
  return nullptr;
}

void CPURuntime::setMemoryOption(bool multi, const std::vector<int>& list) {
  Runtime::setMemoryOption(multi, list);
  all_in_one_ = !multi;
}

Runtime* CPURuntimeCreator::create(const RuntimeConfig& config) const {
  NOLK_LOGD("CPURuntimeCreator::create");
  auto* runtime = new CPURuntime();
  runtime->data_format_ = config.data_format;
  runtime->data_type_ = config.data_type;
  runtime->llm_compute_type_ = config.llm_compute_type;
  runtime->framework_id_ = config.framework_id;
  runtime->quant_type_ = config.quant_type;
  runtime->neon_dotprod_ = config.neon_dotprod;
  runtime->max_sqlen_ = config.max_seq_len;
  runtime->num_threads_ = std::max(1, std::min(runtime->num_threads_, config.num_threads));
  runtime->weights_in_place_ = config.keep_model;
  runtime->initialized_ = true;
  if (!runtime->isInitialized()) {
    delete runtime;
    return nullptr;
  }
  return runtime;
}

}  // namespace nolkllm
