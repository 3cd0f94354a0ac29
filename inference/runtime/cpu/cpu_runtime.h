// The runtime of device type 0 (NOLK_ARM_CPU) and its creator, with the processor count taken at load.
// The runtime picks the cores its OpenMP workers run on, gives the net's memory blocks their memory,
// moves tensors between the caller's and the net's layouts, creates operators through its creator
// maps, owns the weight copies and the profiler, and carries the net-wide settings operators copy.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "inference/core/container.h"
#include "inference/core/llm/llm_net.h"
#include "inference/core/mem_block.h"
#include "inference/core/runtime.h"
#include "inference/runtime/cpu/cpu_memory.h"
#include "inference/runtime/cpu/cpu_time_profiling.h"
#include "model/lite_model_generated.h"

namespace nolkllm {

// Number of "processor" lines of /proc/cpuinfo, counted once at load; -1 when unknown.
extern int global_cpu_count;

// Counts the lines of a cpuinfo text that begin with "processor"; -1 for none or an unreadable file.
int checkCPUCount(const char* path);

// Element count of a classic layer's weight tensor in a data format: the channel axes of a blocked
// layout are stored in whole blocks (both for convolution-like op types 1, 10, 97 and 102, the second
// otherwise, the first for one-dimensional tensors). -1 for a role without a count or a count that does
// not fit an int.
int64_t weightElementCount(const Tensor& weight, int op_type, int data_format);

class CPURuntime : public Runtime {
 public:
  // Factory of one op type. A creator implements the classic or the LLM form; the other gives null.
  class Creator {
   public:
    virtual ~Creator() = default;
    virtual Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
      return nullptr;
    }
    virtual Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, AttrMap attrs, Runtime* runtime, int op_index) {
      return nullptr;
    }
  };

  CPURuntime();
  // Frees the weight copies (not a buffer used in place) and releases the profiler; memory blocks are
  // released by their net spaces through releaseMemBlocks.
  ~CPURuntime() override;

  void prepare() override {}
  void beginForward() override {}
  void endForward() override { time_profiling_->printTimeProfiling(); }
  void beginLayer(const std::string& name) override { time_profiling_->start(name); }
  void endLayer(const std::string& name) override { time_profiling_->stop(name); }
  int forwardGraph(FeatureMapByName&, FeatureMapByName&) override { return 0; }
  int copyBufferToDevice(const void* data, size_t size, bool weights, FeatureMap* destination,
                         std::vector<int>* shape, int reserved) override;
  int copyBufferToHost(FeatureMap* source, void* destination, int reserved, int offset, int length) override;
  int allocMemBlocks(MemBlockSet* set) override;
  int releaseMemBlocks(MemBlockSet* set) override;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, LayerInfo* info) override;
  // An LLM layer's operator for the repetition named by its description's op index; the description
  // must be an LLMLayerInfo.
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, LayerInfo* info, int op_type) override;
  bool isInitialized() override { return initialized_; }
  void setMemoryOption(bool multi, const std::vector<int>& list) override;
  size_t inputBytes(size_t size, size_t count) const override;

  // Binds every feature map without a block to its CPU block, outputs first: the layer's own block, or
  // for a feature map of a sub-graph the block shared across sub-graphs. 0 or -1.
  int _setMemBlock(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, LayerInfo* info);

  // Chooses the cores of a power mode (-1 none, 0 all, 1 the slowest cluster, 2 the faster ones),
  // sets the OpenMP thread count and pins the workers; returns the number of threads or -1.
  int _getNumThreads(int power_mode);

  CPUMemoryUtil* cpu_mem_util_;  // owned; without it weights and blocks cannot be allocated
  int num_threads_ = 4;
  void* weight_buffer_ = nullptr;
  void* weight_base_ = nullptr;  // base of the weight tensors' data offsets
  bool all_in_one_ = true;
  bool weights_in_place_ = false;
  float* fp32_weights_ = nullptr;  // owned: single-precision copies of fp16 weights (quant type 4)
  std::shared_ptr<TimeProfiling> time_profiling_;

 private:
  int setUpWeight(Tensor& weight, int op_type);

  // Extents of the weight buffers, so weight set-up never reaches past them.
  size_t weight_bytes_ = 0;
  size_t fp32_weight_bytes_ = 0;

  int copyWeightsToDevice(const void* data, size_t size);
  int copyInputToDevice(const void* data, size_t size, FeatureMap* destination, const std::vector<int>& shape);
  int copyToHost(FeatureMap* source, void* destination, int offset, int length);
  int allocAllInOne(const std::vector<MemBlock*>& blocks);
  int allocOneByOne(MemBlockSet* set, const std::vector<MemBlock*>& blocks);
};

// Registration through registerCPUOperators; the first creator of an op type stays. The tables and their
// creators live as long as the process; each has room for 128 op types, and one beyond them is refused
// with an error line.
void insertCPUOperatorCreator(int op_type, CPURuntime::Creator* creator);
void insertCPULLMOperatorCreator(int llm_op_type, CPURuntime::Creator* creator);
// The registered creator, or null.
CPURuntime::Creator* getCPUOperatorCreator(int op_type);
CPURuntime::Creator* getCPULLMOperatorCreator(int llm_op_type);

class CPURuntimeCreator : public RuntimeCreator {
 public:
  Runtime* create(const RuntimeConfig& config) const override;
};

}  // namespace nolkllm
