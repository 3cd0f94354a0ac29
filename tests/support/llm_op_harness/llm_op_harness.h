// One LLM operator run the way a net runs it: a CPU runtime of the chosen data type with the weights
// file's fp16 tables, feature maps bound by the runtime to memory blocks of a block set, weight tensors
// over bytes the harness keeps, and an LLM layer description; the operator comes from the runtime's LLM
// `create`, and `resize` / `forward` run as a step does (resize, reallocate the blocks, copy the inputs
// in, forward).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inference/core/layer.h"
#include "inference/core/llm/llm_net.h"
#include "inference/core/mem_block.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace nolktest {

class LLMOpHarness {
 public:
  // Byte written over every output block at each allocation, so tests can tell untouched outputs.
  static constexpr uint8_t kOutputFill = 0x5A;

  // A CPU runtime of `data_type` (1 fp32, 2 fp16, ...) running the kernels on `threads` threads.
  explicit LLMOpHarness(int data_type, int threads = 4);
  ~LLMOpHarness();
  LLMOpHarness(const LLMOpHarness&) = delete;
  LLMOpHarness& operator=(const LLMOpHarness&) = delete;

  nolkllm::CPURuntime& runtime() { return *runtime_; }
  // The layer description handed to `create`: attributes and LLM op index.
  nolkllm::LLMLayerInfo& layer() { return layer_; }

  // A feature map with a block of its own; `elem_size` 0 takes the runtime data type's element size.
  nolkllm::FeatureMap* addInput(const std::vector<int>& shape, int elem_size = 0);
  nolkllm::FeatureMap* addOutput(const std::vector<int>& declared_shape, int elem_size = 0);
  // An output placed in the block of an input (the data then are the same).
  nolkllm::FeatureMap* addOutputInBlockOf(nolkllm::FeatureMap* input, const std::vector<int>& declared_shape);
  // A weight tensor over a copy of `data`, with `scales` as its scale plane when not empty.
  nolkllm::Tensor* addWeight(const std::vector<int>& shape, int data_type, const std::string& data,
                             const std::string& scales = "");

  // Sets an input's data; they are copied into its block after every reallocation.
  template <class T>
  void setInput(nolkllm::FeatureMap* input, const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(&bytes[0], values.data(), bytes.size());
    setInputBytes(input, bytes);
  }

  // The runtime's LLM `create` for `op_type`; the harness keeps the operator (null when refused).
  nolkllm::Operator* create(int op_type);
  nolkllm::Operator* op() const { return op_.get(); }
  // The operator's resize; on success the blocks are reallocated, the outputs filled with kOutputFill
  // and the inputs copied in.
  int resize();
  int forward();
  // resize, then forward; the first failure's code.
  int run();

  // The first `count` elements of a feature map's block (its count_ when negative).
  template <class T>
  std::vector<T> read(const nolkllm::FeatureMap* map, int count = -1) const {
    const int n = count < 0 ? map->count_ : count;
    const T* data = static_cast<const T*>(map->memBlock()->data_);
    return std::vector<T>(data, data + n);
  }

 private:
  struct Feature {
    std::unique_ptr<nolkllm::FeatureMap> map;
    bool is_output;
    std::string input_bytes;
  };
  nolkllm::FeatureMap* addFeature(const std::vector<int>& shape, int elem_size, bool is_output,
                                  nolkllm::CPUMemBlock* shared);
  void setInputBytes(nolkllm::FeatureMap* input, const std::string& bytes);

  std::unique_ptr<nolkllm::CPURuntime> runtime_;
  nolkllm::MemBlockSet blocks_;
  nolkllm::LLMLayerInfo layer_;
  std::vector<Feature> features_;
  std::vector<nolkllm::FeatureMap*> inputs_, outputs_;
  std::vector<std::unique_ptr<nolkllm::Tensor>> weight_tensors_;
  std::vector<std::unique_ptr<std::string>> weight_bytes_;
  std::vector<nolkllm::Tensor*> weights_;
  std::unique_ptr<nolkllm::Operator> op_;
  bool allocated_ = false;
};

// Operator test inputs: n floats uniform in [lo, hi) from a generator seeded with `seed` (in [-4, 4)
// when no range is given), and floats rounded to fp16 bits.
std::vector<float> randomFloats(size_t n, float lo, float hi, unsigned seed);
std::vector<float> randomFloats(size_t n, unsigned seed);
std::vector<uint16_t> toHalves(const std::vector<float>& v);

}  // namespace nolktest
