// The runtime of device type 0 (NOLK_ARM_CPU) and its creator, with the processor count taken at load.
// Thread and core selection, memory blocks, tensor copies and operator creation come with the CPU
// runtime itself; this class carries the net-wide settings and its scratch buffer so it can be
// registered and created.
#pragma once

#include "inference/core/runtime.h"

namespace nolkllm {

// Number of "processor" lines of /proc/cpuinfo, counted once at load; -1 when unknown.
extern int global_cpu_count;

// Counts the lines of a cpuinfo text that begin with "processor"; -1 for none or an unreadable file.
int checkCPUCount(const char* path);

class CPURuntime : public Runtime {
 public:
  void prepare() override {}
  void beginForward() override {}
  void endForward() override {}
  int forwardGraph(FeatureMapByName&, FeatureMapByName&) override { return 0; }
  int copyBufferToDevice(const void* data, size_t size, bool weights, FeatureMap* destination,
                         std::vector<int>* shape, int reserved) override;
  int copyBufferToHost(FeatureMap* source, void* destination, int reserved, int offset, int length) override;
  int allocMemBlocks(MemBlockSet* set) override;
  int releaseMemBlocks(MemBlockSet* set) override;
  using Runtime::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, LayerInfo* info) override;
  bool isInitialized() override { return initialized_; }
  void setMemoryOption(bool multi, const std::vector<int>& list) override;

  int num_threads_ = 4;
  bool all_in_one_ = true;
  bool weights_in_place_ = false;
};

class CPURuntimeCreator : public RuntimeCreator {
 public:
  Runtime* create(const RuntimeConfig& config) const override;
};

}  // namespace nolkllm
